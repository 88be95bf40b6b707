// The status icon's two states, drawn as a tray draws them: they differ in shape, not only
// in colour, and each stands out on a light panel as well as on a dark one.
#include <cmath>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <gtest/gtest.h>

#include "app/tray/TraySymbols.h"

using namespace vorne::tray;

namespace {

QGuiApplication& application() {
  static int argc = 1;
  static char name[] = "tray_symbols_test";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static QGuiApplication app(argc, argv);
  return app;
}

double luminance(QRgb c) {
  auto channel = [](int v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double contrast(QRgb a, QRgb b) {
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The icon on a panel of `background`: the share of its pixels that stand out from the
// panel by at least the 3:1 of large text.
double standingOut(const QImage& icon, const QColor& background) {
  QImage panel(icon.size(), QImage::Format_RGB32);
  panel.fill(background);
  {
    QPainter painter(&panel);
    painter.drawImage(0, 0, icon);
  }
  int strong = 0;
  for (int y = 0; y < panel.height(); ++y)
    for (int x = 0; x < panel.width(); ++x)
      if (contrast(panel.pixel(x, y), background.rgb()) >= 3.0) ++strong;
  return double(strong) / (panel.width() * panel.height());
}

TEST(TraySymbols, TheTwoStatesDifferInShape) {
  application();
  for (int size : {16, 22, 32}) {
    SCOPED_TRACE(size);
    // The symbols under the edge, in one colour: what is left when colour is no help.
    const QImage watching = symbolPixmap(Symbol::statusMonitoring, Qt::black, size, 1).toImage();
    const QImage waiting = symbolPixmap(Symbol::status, Qt::black, size, 1).toImage();
    ASSERT_EQ(watching.size(), waiting.size());
    // Covered (alpha over a half) in one and not the other: the shape, colour aside.
    int differing = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        if ((qAlpha(watching.pixel(x, y)) > 128) != (qAlpha(waiting.pixel(x, y)) > 128))
          ++differing;
    EXPECT_GT(differing, size * size / 6) << "the states look alike but for the colour";
  }
}

TEST(TraySymbols, EachStateStandsOutOnLightAndDarkPanels) {
  application();
  const QColor panels[] = {QColor(0xff, 0xff, 0xff), QColor(0xe8, 0xe8, 0xe8),
                           QColor(0x30, 0x30, 0x30), QColor(0x00, 0x00, 0x00)};
  for (bool monitoring : {true, false}) {
    for (const QColor& panel : panels) {
      SCOPED_TRACE((monitoring ? "watching on " : "waiting on ") + panel.name().toStdString());
      EXPECT_GT(standingOut(statusImage(monitoring, 22), panel), 0.12);
    }
  }
}

// Both states on the panels above, side by side, for the docs (docs/images).
TEST(TraySymbols, PhotographsBothStatesOnEachPanel) {
  application();
  const QColor panels[] = {QColor(0xf2, 0xf2, 0xf2), QColor(0xc0, 0xc0, 0xc0),
                           QColor(0x30, 0x30, 0x30), QColor(0x00, 0x00, 0x00)};
  const int cell = 64, icon = 22, ratio = 2;
  QImage sheet(cell * 4, cell * 2, QImage::Format_RGB32);
  {
    QPainter painter(&sheet);
    for (int column = 0; column < 4; ++column) {
      for (int row = 0; row < 2; ++row) {
        const QRect area(column * cell, row * cell, cell, cell);
        painter.fillRect(area, panels[column]);
        const QImage image = statusImage(row == 0, icon, ratio);
        const int side = icon * ratio;
        painter.drawImage(QRect(area.center() - QPoint(side / 2, side / 2), QSize(side, side)),
                          image);
      }
    }
  }
  QDir().mkpath(QStringLiteral(VORNE_TRAY_SHOT_DIR));
  EXPECT_TRUE(sheet.save(QStringLiteral(VORNE_TRAY_SHOT_DIR "/status-icons.png")));
}

}  // namespace
