/*
 * Connects the model, the panel and the status item without touching a toolkit. A model change
 * enters through modelWillChange(), which restarts the timer for the status item and queues one
 * redraw of the panel; both read the model's state only later. Clicks come back through the
 * PanelActions callbacks and end in the model or in the shutdown. Callbacks handed to the shell,
 * the scheduler and the model go through weakly(), so one that arrives late finds no delegate and
 * does nothing.
 */
#include "app/tray/HostApplicationDelegate.h"

#include "platform/Diagnostics.h"

namespace vorne {

HostApplicationDelegate::HostApplicationDelegate(Dependencies dependencies)
    : host_(dependencies.host),
      shell_(dependencies.shell),
      scheduler_(dependencies.scheduler),
      versionLabel_(std::move(dependencies.versionLabel)),
      openPermissionSettings_(std::move(dependencies.openPermissionSettings)),
      onTerminated_(std::move(dependencies.onTerminated)),
      self_(std::make_shared<HostApplicationDelegate*>(this)) {}

// Emptying the box matters when the delegate dies inside one of its own callbacks: that call still
// holds the box, so another callback could lock it and would then find null.
HostApplicationDelegate::~HostApplicationDelegate() {
  // Observations first: the model may outlive the delegate by a moment.
  subscriptions_.clear();
  *self_ = nullptr;
}

namespace {

// Runs `work` on the delegate if it still exists.
template <class Work>
auto weakly(const std::shared_ptr<HostApplicationDelegate*>& self, Work work) {
  // The lambda takes whatever arguments its caller passes, so one wrapper fits void(), void(int)
  // and void(bool).
  return [weak = std::weak_ptr<HostApplicationDelegate*>(self), work](auto&&... arguments) {
    if (auto strong = weak.lock(); strong && *strong) work(**strong, arguments...);
  };
}

}  // namespace

void HostApplicationDelegate::applicationDidFinishLaunching() {
  if (launched_) return;
  launched_ = true;
  // 1–2: the status item and its button.
  hasStatusItem_ = shell_.createStatusItem();
  if (hasStatusItem_) {
    shell_.configureStatusItemButton(
        statusItemButton(versionLabel_),
        weakly(self_, [](HostApplicationDelegate& delegate) { delegate.togglePanel(); }));
  }
  // 3–5: the transient panel.
  shell_.setPanelTransient();
  PanelActions actions;
  actions.choosePickerRow = weakly(
      self_, [](HostApplicationDelegate& delegate, int row) { delegate.choosePickerRow(row); });
  actions.openPermissionSettings = weakly(self_, [](HostApplicationDelegate& delegate) {
    if (delegate.openPermissionSettings_) delegate.openPermissionSettings_();
  });
  actions.quit = weakly(
      self_, [](HostApplicationDelegate& delegate) { delegate.applicationShouldTerminate(); });
  shell_.setPanelContent(std::move(actions));
  // Kept as the record of what is on screen: renderPanel() compares against it and
  // choosePickerRow() looks rows up in it.
  shownContent_ = panelContent(host_.state(), versionLabel_);
  shell_.renderPanel(shownContent_);
  shell_.setPanelSize(kPanelWidth, kPanelHeight);

  // 6: a burst of changes gives one status item refresh, 50 ms after the last change.
  // The panel redraws after every change.
  statusRefresh_ = scheduler_.makeTimer(
      weakly(self_, [](HostApplicationDelegate& delegate) { delegate.updateStatusItem(); }));
  // 7: the distinct values of needsAttention, starting with the current one.
  subscriptions_.push_back(host_.observe(
      weakly(self_, [](HostApplicationDelegate& delegate) { delegate.modelWillChange(); }),
      weakly(self_, [](HostApplicationDelegate& delegate, bool value) {
        delegate.needsAttentionDelivered(value);
      })));
  // lastNeedsAttention_ starts empty, so a first value of false is recorded and a first value of
  // true also queues showPanel().
  needsAttentionDelivered(host_.state().needsAttention);

  updateStatusItem();                                                        // 8
  // Started last, so that changes made while starting already find the observers, the timer and a
  // drawn panel.
  host_.start();                                                             // 9
  writeDiagnosticLine("VORNE_BACKGROUND started version=" + versionLabel_);  // 10
}

void HostApplicationDelegate::modelWillChange() {
  // Each change moves the deadline: changes at 0, 30 and 60 ms give one refresh at 110 ms.
  statusRefresh_->start(kStatusRefreshDebounce);
  // The model tells before it changes: read it once the current work has finished.
  if (panelRefreshPending_) return;
  // Further changes before the queued work runs share its redraw. The flag is cleared before
  // drawing, so a change during the redraw queues another.
  panelRefreshPending_ = true;
  scheduler_.async(weakly(self_, [](HostApplicationDelegate& delegate) {
    delegate.panelRefreshPending_ = false;
    delegate.renderPanel();
  }));
}

void HostApplicationDelegate::renderPanel() {
  PanelContent content = panelContent(host_.state(), versionLabel_);
  if (content == shownContent_) return;
  shownContent_ = std::move(content);
  shell_.renderPanel(shownContent_);
}

void HostApplicationDelegate::needsAttentionDelivered(bool value) {
  if (lastNeedsAttention_ == value) return;
  lastNeedsAttention_ = value;
  if (!value) return;
  // The value is announced before the model holds it; waiting a turn lets the change finish before
  // the panel opens.
  scheduler_.async(weakly(self_, [](HostApplicationDelegate& delegate) { delegate.showPanel(); }));
}

void HostApplicationDelegate::choosePickerRow(int row) {
  // The row is looked up in the content on screen, not in the model's present state, which may
  // already list other editors while a redraw is pending.
  const auto editor = pickerChoice(shownContent_, row);
  if (!editor) return;  // "请选择" stands for no editor and changes nothing
  host_.selectEditor(*editor);
  // onSelection: the panel has done its job.
  if (shell_.isPanelShown()) shell_.closePanel(PanelClose::selection);
}

void HostApplicationDelegate::togglePanel() {
  if (shell_.isPanelShown()) {
    shell_.closePanel(PanelClose::toggle);
  } else {
    showPanel();
  }
}

void HostApplicationDelegate::showPanel() {
  if (!hasStatusItem_ || terminating_) return;
  shell_.showPanel();
}

void HostApplicationDelegate::updateStatusItem() {
  if (!hasStatusItem_) return;
  shell_.updateStatusItem(statusItemAppearance(host_.state(), versionLabel_));
}

void HostApplicationDelegate::applicationShouldHandleReopen() { showPanel(); }

void HostApplicationDelegate::applicationShouldTerminate() {
  if (terminating_) return;
  terminating_ = true;
  shell_.closePanel(PanelClose::quitting);
  // The teardown waits a turn, so the caller, for instance the quit button's handler, returns
  // first.
  scheduler_.async(weakly(self_, [](HostApplicationDelegate& delegate) {
    delegate.host_.shutdown(weakly(delegate.self_, [](HostApplicationDelegate& d) {
      if (d.onTerminated_) d.onTerminated_();
    }));
  }));
}

}  // namespace vorne
