// Draws an SVG icon as PNG files for an icon theme:
//   vorne-tray-icons ICON.svg OUTPUT_DIR SIZE...   → OUTPUT_DIR/SxS/apps/vorne-monitor.png
#include <cstdio>
#include <cstdlib>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

// Exits with 2 for too few arguments and with 1 when the SVG is unreadable or a PNG cannot be
// saved. The first failed save ends the run, and the sizes written before it stay on disk.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: vorne-tray-icons ICON.svg OUTPUT_DIR SIZE...\n");
    return 2;
  }
  // A build machine has no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication application(argc, argv);
  QSvgRenderer renderer(QString::fromLocal8Bit(argv[1]));
  if (!renderer.isValid()) {
    std::fprintf(stderr, "vorne-tray-icons: cannot read %s\n", argv[1]);
    return 1;
  }
  const QString output = QString::fromLocal8Bit(argv[2]);
  for (int i = 3; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    // atoi gives 0 for text that is not a number, so such an argument is skipped rather than
    // failing the run.
    if (size <= 0) continue;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
      // Scoped so that painting has ended before the image is saved.
      QPainter painter(&image);
      painter.setRenderHint(QPainter::Antialiasing);
      renderer.render(&painter, QRectF(0, 0, size, size));
    }
    // The single size argument fills both %2 places: "out" and 48 give out/48x48/apps.
    const QString directory = QStringLiteral("%1/%2x%2/apps").arg(output).arg(size);
    QDir().mkpath(directory);
    const QString path = directory + QStringLiteral("/vorne-monitor.png");
    if (!image.save(path, "PNG")) {
      std::fprintf(stderr, "vorne-tray-icons: cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  return 0;
}
