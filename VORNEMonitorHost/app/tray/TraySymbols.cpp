/*
 * Renders the tray's SVG symbols into pixmaps and builds the icons from them. symbolPixmap does
 * the drawing; statusImage calls it twice, for a coloured shape and a dark edge, and layers the
 * two. statusIcon and applicationIcon collect the results at several fixed sizes, so a tray can
 * pick a near match instead of scaling one picture.
 */
#include "app/tray/TraySymbols.h"

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace vorne::tray {
namespace {

QString resourceOf(Symbol symbol) {
  switch (symbol) {
    case Symbol::status:
      return QStringLiteral(":/vorne/status-symbol.svg");
    case Symbol::statusMonitoring:
      return QStringLiteral(":/vorne/status-monitoring.svg");
    case Symbol::checkCircle:
      return QStringLiteral(":/vorne/check-circle.svg");
    case Symbol::pauseCircle:
      return QStringLiteral(":/vorne/pause-circle.svg");
    case Symbol::application:
      return QStringLiteral(":/vorne/vorne-monitor.svg");
  }
  // Reached only by a value outside the enum; the empty path loads no SVG, so the pixmap stays
  // transparent.
  return {};
}

}  // namespace

QPixmap symbolPixmap(Symbol symbol, const QColor& tint, int logicalSize, qreal devicePixelRatio) {
  // Device pixels, at least one so the image is never null: 22 at a ratio of 1.5 gives 33.
  const int pixels = qMax(1, qRound(logicalSize * devicePixelRatio));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised memory, so it must be cleared before blending.
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is converted.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QSvgRenderer renderer(resourceOf(symbol));
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    // An invalid tint keeps the SVG's own colours, as applicationIcon relies on; the application
    // symbol ignores even a valid one.
    if (tint.isValid() && symbol != Symbol::application) {
      // Keep the shape's coverage, take the colour.
      painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
      painter.fillRect(image.rect(), tint);
    }
  }
  QPixmap pixmap = QPixmap::fromImage(image);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  return pixmap;
}

QImage statusImage(bool monitoring, int size, qreal devicePixelRatio) {
  const QPixmap shape =
      symbolPixmap(monitoring ? Symbol::statusMonitoring : Symbol::status,
                   monitoring ? colors::statusWhite : colors::statusGrey, size, devicePixelRatio);
  const QPixmap edge = symbolPixmap(monitoring ? Symbol::statusMonitoring : Symbol::status,
                                    colors::statusEdge, size, devicePixelRatio);
  const int pixels = shape.width();
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    // The edge: the shape's outline grown by about a sixteenth of the icon all round.
    const int reach = qMax(1, qRound(pixels / 16.0));
    // Each loop visits -reach, 0 and reach, giving eight shifted copies around the skipped centre.
    // A 16-pixel icon shifts by 1, a 64-pixel one by 4; a reach of 0 would never advance the loop.
    for (int dx = -reach; dx <= reach; dx += reach)
      for (int dy = -reach; dy <= reach; dy += reach)
        if (dx || dy) painter.drawPixmap(dx, dy, edge);
    // Drawn last, so the edge shows only where it sticks out past the shape.
    painter.drawPixmap(0, 0, shape);
  }
  image.setDevicePixelRatio(devicePixelRatio);
  return image;
}

QIcon statusIcon(bool monitoring) {
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64})
    icon.addPixmap(QPixmap::fromImage(statusImage(monitoring, size)));
  return icon;
}

QIcon applicationIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256})
    icon.addPixmap(symbolPixmap(Symbol::application, QColor(), size, 1));
  return icon;
}

}  // namespace vorne::tray
