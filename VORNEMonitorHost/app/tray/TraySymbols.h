// The program's own symbols (SVG resources) drawn in one colour, and the tray palette.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

namespace vorne::tray {

namespace colors {
inline const QColor background{0x26, 0x26, 0x29};
inline const QColor control{0x3a, 0x3a, 0x3e};
inline const QColor text{0xf2, 0xf2, 0xf7};
inline const QColor secondaryText{0x98, 0x98, 0x9f};
inline const QColor accent{0xff, 0xd6, 0x0a};  // yellow, the accent of dark mode
inline const QColor divider{0x48, 0x48, 0x4c};
inline const QColor statusWhite{0xff, 0xff, 0xff};
inline const QColor statusGrey{0x8e, 0x8e, 0x93};
inline const QColor statusEdge{0x1c, 0x1c, 0x1e, 0xc0};  // the icon's edge against light panels
}  // namespace colors

enum class Symbol { status, statusMonitoring, checkCircle, pauseCircle, application };

// `logicalSize` in device-independent pixels, drawn at `devicePixelRatio`.
QPixmap symbolPixmap(Symbol symbol, const QColor& tint, int logicalSize, qreal devicePixelRatio);

// The status icon of one state: watching is a white filled badge, waiting a grey outline,
// so the states differ in shape as well as colour. Each has a thin dark edge, which keeps
// the white one visible on a light panel and is lost on a dark one.
QImage statusImage(bool monitoring, int size, qreal devicePixelRatio = 1);
// The same in every size a tray may ask for.
QIcon statusIcon(bool monitoring);

QIcon applicationIcon();

}  // namespace vorne::tray
