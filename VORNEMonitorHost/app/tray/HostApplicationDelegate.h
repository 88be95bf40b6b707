// The tray application's delegate: builds the status item and the panel, keeps them in step
// with the model, and turns every quit request into one orderly shutdown. It knows no
// toolkit: the shell draws, the scheduler provides the main queue's timing.
//
// Thread: main only. Lifecycle: created → launched (applicationDidFinishLaunching) →
// terminating (first quit request; the panel is never shown again) → the `onTerminated`
// callback once the model's teardown has finished.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tray/PanelContent.h"
#include "app/tray/TrayModel.h"

namespace vorne {

// What the panel's controls ask for.
struct PanelActions {
  std::function<void(int pickerRow)> choosePickerRow;
  std::function<void()> openPermissionSettings;
  std::function<void()> quit;
};

enum class PanelClose { toggle, selection, quitting };

// The status item and the panel on screen.
class TrayShell {
 public:
  virtual ~TrayShell() = default;
  // False when there is nothing to click: the rest of the status item set-up is skipped.
  virtual bool createStatusItem() = 0;
  virtual void configureStatusItemButton(const StatusItemButton& button,
                                         std::function<void()> onClick) = 0;
  virtual void setPanelTransient() = 0;
  virtual void setPanelContent(PanelActions actions) = 0;
  virtual void setPanelSize(double width, double height) = 0;
  virtual bool isPanelShown() const = 0;
  // Activates the application and shows the panel under the status item.
  virtual void showPanel() = 0;
  virtual void closePanel(PanelClose reason) = 0;
  virtual void updateStatusItem(const StatusItemAppearance& appearance) = 0;
  virtual void renderPanel(const PanelContent& content) = 0;
};

// A one-shot timer on the main queue; start() replaces a pending deadline.
class MainTimer {
 public:
  virtual ~MainTimer() = default;
  virtual void start(double seconds) = 0;
  virtual void cancel() = 0;
};

class MainScheduler {
 public:
  virtual ~MainScheduler() = default;
  // Runs `work` on the main queue after the current work.
  virtual void async(std::function<void()> work) = 0;
  virtual std::unique_ptr<MainTimer> makeTimer(std::function<void()> handler) = 0;
};

class HostApplicationDelegate {
 public:
  static constexpr double kStatusRefreshDebounce = 0.050;
  static constexpr double kPanelWidth = 350;
  static constexpr double kPanelHeight = 260;

  struct Dependencies {
    TrayModel& host;
    TrayShell& shell;
    MainScheduler& scheduler;
    std::string versionLabel;
    // The desktop's screen-recording settings; false when none could be opened.
    std::function<bool()> openPermissionSettings;
    // Called once, after the model's shutdown has finished.
    std::function<void()> onTerminated;
  };

  explicit HostApplicationDelegate(Dependencies dependencies);
  ~HostApplicationDelegate();
  HostApplicationDelegate(const HostApplicationDelegate&) = delete;
  HostApplicationDelegate& operator=(const HostApplicationDelegate&) = delete;

  void applicationDidFinishLaunching();
  void togglePanel();
  void showPanel();
  void updateStatusItem();
  // The application was started again while it runs: show the panel.
  void applicationShouldHandleReopen();
  // Any quit request (the panel's button, a signal, the session manager). The first one
  // starts the shutdown; later ones change nothing. The process ends at onTerminated.
  void applicationShouldTerminate();

  bool terminating() const { return terminating_; }
  bool launched() const { return launched_; }

 private:
  void modelWillChange();
  void needsAttentionDelivered(bool value);
  void renderPanel();
  void choosePickerRow(int row);

  TrayModel& host_;
  TrayShell& shell_;
  MainScheduler& scheduler_;
  const std::string versionLabel_;
  std::function<bool()> openPermissionSettings_;
  std::function<void()> onTerminated_;

  bool hasStatusItem_ = false;
  bool launched_ = false;
  std::vector<std::unique_ptr<Observation>> subscriptions_;
  bool terminating_ = false;

  std::unique_ptr<MainTimer> statusRefresh_;
  bool panelRefreshPending_ = false;
  std::optional<bool> lastNeedsAttention_;
  PanelContent shownContent_;
  // Callbacks hold the delegate weakly through this.
  std::shared_ptr<HostApplicationDelegate*> self_;
};

}  // namespace vorne
