/*
 * Turns the viewer's address into a QR code and shows it above the same address and the
 * certificate fingerprint as text. The constructor builds the labels once and leaves the block
 * hidden; setAccess then fills and shows it, or hides it again, calling qrCodeImage for a new
 * picture on each fill.
 */
#include "app/tray/WebAccessView.h"

#include <QLabel>
#include <QPixmap>
#include <QVBoxLayout>
#include <qrencode.h>

#include "app/tray/PanelContent.h"
#include "app/tray/PanelTranslation.h"

namespace vorne {

QImage qrCodeImage(const std::string& text, int scale) {
  // Version 0 lets the library pick the smallest symbol that fits; the final 1 keeps letter case,
  // which matters for a token in the URL.
  QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return {};
  constexpr int quiet = 4;
  // Both margins count: 25 modules at scale 4 give (25 + 8) * 4 = 132 pixels a side.
  const int side = (code->width + 2 * quiet) * scale;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  for (int y = 0; y < code->width; ++y) {
    for (int x = 0; x < code->width; ++x) {
      if (!(code->data[y * code->width + x] & 1)) continue;  // bit 0: a dark module
      // One module becomes a scale by scale block; at scale 4 the module at 0, 0 fills pixels 16
      // to 19 both ways.
      for (int dy = 0; dy < scale; ++dy)
        for (int dx = 0; dx < scale; ++dx)
          image.setPixel((x + quiet) * scale + dx, (y + quiet) * scale + dy, qRgb(0, 0, 0));
    }
  }
  // The library allocated the code, so it must be released with its own function once the pixels
  // are drawn.
  QRcode_free(code);
  return image;
}

WebAccessView::WebAccessView(QWidget* parent)
    : QWidget(parent),
      code_(new QLabel(this)),
      address_(new QLabel(this)),
      fingerprint_(new QLabel(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  auto* title = new QLabel(tray::translatedPanelText(panelText::browserViewerTitle), this);
  layout->addWidget(title);
  layout->addWidget(code_, 0, Qt::AlignLeft);
  address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  address_->setWordWrap(true);
  layout->addWidget(address_);
  // The fingerprint is long: small, selectable, wrapped at its colons.
  fingerprint_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  fingerprint_->setWordWrap(true);
  QFont small = fingerprint_->font();
  small.setPointSizeF(small.pointSizeF() * 0.85);
  fingerprint_->setFont(small);
  fingerprint_->setForegroundRole(QPalette::PlaceholderText);
  layout->addWidget(fingerprint_);
  setVisible(false);
}

void WebAccessView::setAccess(const std::optional<BrowserViewerAccess>& access) {
  // The labels keep their old contents while hidden; the next present value overwrites them all
  // before the block shows.
  if (!access) {
    setVisible(false);
    return;
  }
  const QImage image = qrCodeImage(access->url, 4);
  code_->setPixmap(QPixmap::fromImage(image));
  // An address too long for a QR code hides only the picture; the text can still be copied.
  code_->setVisible(!image.isNull());
  address_->setText(QString::fromStdString(access->url));
  QString fingerprint = QString::fromStdString(access->fingerprint);
  // The inserted zero-width spaces are part of the label's text, so a copied fingerprint carries
  // them too.
  fingerprint.replace(QLatin1Char(':'), QStringLiteral(":\u200B"));  // lets the line wrap
  fingerprint_->setText(tray::translatedPanelText(panelText::certificateFingerprint) + fingerprint);
  setVisible(true);
}

}  // namespace vorne
