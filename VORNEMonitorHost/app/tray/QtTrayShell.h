// The status item and the panel on a Linux desktop: a QSystemTrayIcon (StatusNotifierItem
// where the desktop has a watcher, an XEmbed tray otherwise) and a frameless popup under
// it that closes when the user clicks elsewhere. A desktop without any tray gets the panel
// as a small normal window instead, and a line on standard error says why; once a tray
// appears (a panel that starts after us at login), the icon docks there and the window
// goes.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QIcon>
#include <QPoint>
#include <QRect>

#include "app/tray/HostApplicationDelegate.h"

class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace vorne::tray {

class HostPanel;
class PanelWindow;

class QtTrayShell : public TrayShell {
 public:
  QtTrayShell();
  ~QtTrayShell() override;

  // Closing the stand-in window asks to quit, like closing any application's window.
  void setOnWindowClosed(std::function<void()> onClosed) { onWindowClosed_ = std::move(onClosed); }

  bool createStatusItem() override;
  void configureStatusItemButton(const StatusItemButton& button,
                                 std::function<void()> onClick) override;
  void setPanelTransient() override;
  void setPanelContent(PanelActions actions) override;
  void setPanelSize(double width, double height) override;
  bool isPanelShown() const override;
  void showPanel() override;
  void closePanel(PanelClose reason) override;
  void updateStatusItem(const StatusItemAppearance& appearance) override;
  void renderPanel(const PanelContent& content) override;

  // What the shell shows, for checks and diagnostics.
  bool windowMode() const { return windowMode_; }
  HostPanel* panel() const { return panel_; }
  QWidget* panelWindow() const;
  QRect statusItemGeometry() const;
  const std::optional<StatusItemAppearance>& appearance() const { return appearance_; }

 private:
  void ensureWindow();
  void fitWindow();
  void showTrayIcon();
  void connectTrayIcon();
  void dockIfATrayAppeared();
  QPoint panelPosition() const;

  bool windowMode_ = false;
  bool transient_ = false;
  QSize panelSize_{350, 260};
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<PanelWindow> window_;
  HostPanel* panel_ = nullptr;         // owned by window_
  std::unique_ptr<QTimer> trayWatch_;  // while in window mode
  std::optional<PanelActions> actions_;
  std::optional<PanelContent> content_;
  std::function<void()> onClick_;
  std::optional<StatusItemAppearance> appearance_;
  StatusItemButton button_;
  QIcon whiteIcon_;
  QIcon greyIcon_;
  QPoint lastActivation_;
  std::function<void()> onWindowClosed_;
};

}  // namespace vorne::tray
