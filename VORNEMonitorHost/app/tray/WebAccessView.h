// The panel's browser-viewer block: the address to open on a tablet as a QR code and as
// text, and the certificate fingerprint the user compares when the browser asks to accept
// the host's certificate. Shows nothing while the viewer is off.
//
// Thread: Qt's main thread, like every widget.
#pragma once

#include <optional>
#include <string>

#include <QImage>
#include <QWidget>

#include "app/tray/TrayModel.h"

class QLabel;

namespace vorne {

class WebAccessView : public QWidget {
 public:
  explicit WebAccessView(QWidget* parent = nullptr);

  // Absent: the viewer is off (--web-port 0, or its port was taken).
  void setAccess(const std::optional<BrowserViewerAccess>& access);

 private:
  QLabel* code_;
  QLabel* address_;
  QLabel* fingerprint_;
};

// The QR code of `text` as black modules on white with a four-module quiet zone, each
// module `scale` pixels; a null image when the text does not fit a QR code.
QImage qrCodeImage(const std::string& text, int scale);

}  // namespace vorne
