#include "app/tray/QtTrayShell.h"

#include <cstdio>

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "app/tray/HostPanel.h"
#include "app/tray/PanelTranslation.h"
#include "app/tray/TraySymbols.h"

namespace vorne::tray {

namespace {
constexpr int kGap = 4;  // between the status item and the panel
constexpr int kTrayWatchMilliseconds = 1000;

QString text(const std::string& value) { return QString::fromStdString(value); }
}  // namespace

// The panel's window: the transient popup, or the stand-in window on a desktop without tray.
class PanelWindow : public QWidget {
 public:
  PanelWindow(Qt::WindowFlags flags, std::function<void()> onCloseRequest)
      : QWidget(nullptr, flags), onCloseRequest_(std::move(onCloseRequest)) {
    setObjectName(QStringLiteral("PanelWindow"));
    setAttribute(Qt::WA_NoMouseReplay);  // a click on the icon that closes us must not reopen us
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    panel = new HostPanel(this);
    // A frameless panel needs its own edge against a dark desktop.
    panel->setFramed((flags & Qt::FramelessWindowHint) == Qt::FramelessWindowHint);
    layout->addWidget(panel);
  }

  void closeForGood() {
    closingForGood_ = true;
    close();
  }

  HostPanel* panel;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Escape && (windowFlags() & Qt::Popup) == Qt::Popup) {
      hide();
      return;
    }
    QWidget::keyPressEvent(event);
  }
  void closeEvent(QCloseEvent* event) override {
    if ((windowFlags() & Qt::Popup) == Qt::Popup || closingForGood_ || !onCloseRequest_) {
      event->accept();
      return;
    }
    // The stand-in window is the application: closing it quits in order.
    event->ignore();
    onCloseRequest_();
  }

 private:
  std::function<void()> onCloseRequest_;
  bool closingForGood_ = false;
};

QtTrayShell::QtTrayShell() : whiteIcon_(statusIcon(true)), greyIcon_(statusIcon(false)) {}

QtTrayShell::~QtTrayShell() = default;

bool QtTrayShell::createStatusItem() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    windowMode_ = true;
    std::fprintf(stderr,
                 "vorne-monitor: this desktop has no system tray (no StatusNotifierItem host, "
                 "no XEmbed tray); the panel opens as a window instead\n");
    std::fflush(stderr);
    // The desktop's panel may simply not have started yet (autostart races it at login).
    trayWatch_ = std::make_unique<QTimer>();
    trayWatch_->setInterval(kTrayWatchMilliseconds);
    QObject::connect(trayWatch_.get(), &QTimer::timeout, [this] { dockIfATrayAppeared(); });
    trayWatch_->start();
    // The window stands in for the status item and its button.
    return true;
  }
  showTrayIcon();
  return true;
}

void QtTrayShell::showTrayIcon() {
  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setIcon(appearance_ && appearance_->tint == StatusTint::white ? whiteIcon_ : greyIcon_);
  if (appearance_) tray_->setToolTip(text(appearance_->tooltip));
  if (onClick_) connectTrayIcon();
  tray_->show();
}

void QtTrayShell::dockIfATrayAppeared() {
  if (!windowMode_ || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  trayWatch_->stop();
  std::fprintf(stderr,
               "vorne-monitor: a system tray appeared; the panel now opens from its icon\n");
  std::fflush(stderr);
  windowMode_ = false;
  transient_ = true;
  // The stand-in window goes; the popup is made afresh with what it showed.
  if (window_) window_->closeForGood();
  window_.reset();
  panel_ = nullptr;
  ensureWindow();
  if (actions_) panel_->setActions(*actions_);
  if (content_) panel_->render(*content_);
  fitWindow();
  showTrayIcon();
  if (appearance_) updateStatusItem(*appearance_);
}

void QtTrayShell::configureStatusItemButton(const StatusItemButton& button,
                                            std::function<void()> onClick) {
  button_ = button;
  onClick_ = std::move(onClick);
  if (tray_) connectTrayIcon();
}

void QtTrayShell::connectTrayIcon() {
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated,
                   [this, onClick = onClick_](QSystemTrayIcon::ActivationReason reason) {
                     // Many trays have no menu of ours to show on the context click: the
                     // panel is the menu.
                     if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::Context)
                       return;
                     lastActivation_ = QCursor::pos();
                     onClick();
                   });
}

void QtTrayShell::setPanelTransient() { transient_ = !windowMode_; }

void QtTrayShell::ensureWindow() {
  if (window_) return;
  Qt::WindowFlags flags;
  if (windowMode_) {
    flags =
        Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint;
  } else if (transient_) {
    flags = Qt::Popup | Qt::FramelessWindowHint;
  } else {
    flags = Qt::Tool | Qt::FramelessWindowHint;
  }
  window_ = std::make_unique<PanelWindow>(flags, [this] {
    if (onWindowClosed_) onWindowClosed_();
  });
  window_->setWindowTitle(translatedPanelText(panelText::title));
  window_->setWindowIcon(applicationIcon());
  panel_ = window_->panel;
}

void QtTrayShell::setPanelContent(PanelActions actions) {
  ensureWindow();
  actions_ = actions;
  panel_->setActions(std::move(actions));
}

void QtTrayShell::setPanelSize(double width, double height) {
  panelSize_ = QSize(qRound(width), qRound(height));
  ensureWindow();
  fitWindow();
  if (windowMode_) {
    // Nothing to click on this desktop: the window is how the user sees us.
    window_->show();
    window_->raise();
  }
}

void QtTrayShell::fitWindow() {
  if (!window_) return;
  const int height = qMax(panelSize_.height(), panel_->contentHeight());
  window_->setFixedSize(panelSize_.width(), height);
}

QWidget* QtTrayShell::panelWindow() const { return window_.get(); }

bool QtTrayShell::isPanelShown() const { return window_ && window_->isVisible(); }

QRect QtTrayShell::statusItemGeometry() const { return tray_ ? tray_->geometry() : QRect(); }

QPoint QtTrayShell::panelPosition() const {
  QRect anchor = statusItemGeometry();
  // StatusNotifierItem hosts do not tell where the icon is; the click was on it.
  if (!anchor.isValid() || anchor.isEmpty()) anchor = QRect(lastActivation_, QSize(1, 1));
  QScreen* screen = QGuiApplication::screenAt(anchor.center());
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  const QSize size = window_->size();
  int x = anchor.center().x() - size.width() / 2;
  x = qBound(area.left(), x, qMax(area.left(), area.right() + 1 - size.width()));
  int y = anchor.bottom() + 1 + kGap;
  // A tray at the bottom of the screen: open upwards.
  if (y + size.height() > area.bottom() + 1) y = anchor.top() - kGap - size.height();
  y = qMax(area.top(), y);
  return {x, y};
}

void QtTrayShell::showPanel() {
  ensureWindow();
  fitWindow();
  if (!windowMode_) window_->move(panelPosition());
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void QtTrayShell::closePanel(PanelClose reason) {
  if (!window_) return;
  if (windowMode_) {
    // The stand-in window stays until the program ends; hiding it would leave nothing.
    if (reason == PanelClose::quitting) window_->closeForGood();
    return;
  }
  window_->hide();
}

void QtTrayShell::updateStatusItem(const StatusItemAppearance& appearance) {
  appearance_ = appearance;
  if (tray_) {
    tray_->setIcon(appearance.tint == StatusTint::white ? whiteIcon_ : greyIcon_);
    tray_->setToolTip(text(appearance.tooltip));
    // The XEmbed icon is a widget of ours: give assistive technology its texts.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (!widget->inherits("QSystemTrayIconSys")) continue;
      widget->setAccessibleName(text(button_.accessibilityLabel));
      widget->setAccessibleDescription(text(button_.imageDescription) + QStringLiteral(" · ") +
                                       text(appearance.accessibilityValue));
    }
  }
  if (window_) {
    window_->setAccessibleName(text(button_.accessibilityLabel));
    window_->setAccessibleDescription(text(appearance.accessibilityValue));
    if (windowMode_) window_->setToolTip(text(appearance.tooltip));
  }
}

void QtTrayShell::renderPanel(const PanelContent& content) {
  ensureWindow();
  content_ = content;
  panel_->render(content);
  fitWindow();
}

}  // namespace vorne::tray
