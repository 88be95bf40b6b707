/*
 * Keeps the picture source, its capture and the stream server in step with the editors that run
 * and the one that is chosen. A wake from start(), the poll, requestPass() or a choice lets
 * runLoop do one reconcile pass, which goes from the running editors and the recording permission
 * to the display, the source and a started capture. The capture and the server report through hop
 * lambdas, which post to main and drop work whose generation or serverID is no longer current.
 * bindIfReady joins capture and server once the capture has started and has delivered a frame and
 * its framing. stopSource is the shared teardown; it renews generation first, which voids whatever
 * the old source still reports.
 */
#include "model/HostModel.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "analysis/FinalCutRoute.h"
#include "analysis/JianyingPlayerWindow.h"
#include "analysis/WindowInfo.h"
#include "editors/EditorSelection.h"
#include "editors/MonitorSource.h"
#include "model/HostTexts.h"
#include "model/MainTasks.h"
#include "model/SourceBinding.h"
#include "platform/Diagnostics.h"
#include "platform/Uuid.h"

namespace vorne {

using model::awaitCallback;
using model::TaskHandle;
using model::WakeSignal;

namespace {

// Seconds of wall clock. A failure at 100 sets retryAfter to 102, and passes before then stop
// short of starting a display or a capture.
constexpr double kRetryDelay = 2.0;
constexpr double kViewerMissingLimit = 0.7;
// Uptime differences are sums of doubles; the 0.7 s limit holds for a viewer gone 0.7 s.
constexpr double kTimeTolerance = 1e-9;
// Lies below every clock reading, so the retryAfter check in editorStage never holds a pass back.
constexpr double kDistantPast = -std::numeric_limits<double>::infinity();

double systemWallClock() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The cast cuts toward zero: 0.0129 s becomes 12.9 and is written as "12".
std::string wholeMilliseconds(double seconds) {
  return std::to_string(static_cast<int64_t>(seconds * 1000));
}

// Jianying is captured from its own player window and never uses the clean-feed display, so this
// answer decides whether a display is worth keeping. An empty list gives false.
bool anyRunsBesidesJianying(const std::vector<MonitorEditor>& running) {
  return std::any_of(running.begin(), running.end(),
                     [](MonitorEditor e) { return e != MonitorEditor::jianying; });
}

std::optional<WindowInfo> toWindowInfo(const std::optional<WindowListEntry>& entry) {
  if (!entry) return std::nullopt;
  return WindowInfo{entry->number, entry->ownerPID, entry->isOnScreen, entry->bounds};
}

// The state of the viewer when it was chosen. checkFinalCutBinding compares it with the present: a
// different display list ends the source at once, a different window, owner or frame only after
// kViewerMissingLimit.
struct FinalCutBinding {
  uint32_t window = 0;
  int32_t pid = 0;
  Rect frame;
  std::vector<FinalCutRoute::Display> displays;
};

}  // namespace

// Separate from HostModel and shared, so that a task in the middle of a wait can outlive the
// HostModel that started it. Nothing here is locked: tasks and hops run on main's executor, and
// calls from outside belong there too.
struct HostModel::Impl : std::enable_shared_from_this<Impl> {
  Impl(DispatchQueue& mainQueue, HostModelDependencies dependencies)
      : main(mainQueue), deps(std::move(dependencies)) {
    // The two clocks have separate uses: uptime measures the missing viewer and the switch
    // timings, the wall clock serves retryAfter.
    if (!deps.uptime) deps.uptime = systemUptimeClock();
    if (!deps.wallClock) deps.wallClock = systemWallClock;
    if (deps.runningSnapshot) {
      runningSnapshot = deps.runningSnapshot;
    } else {
      // Captures the window server itself rather than `this`, so the stored function does not
      // refer back to the model. Without a window server no editor counts as running.
      runningSnapshot = [windowServer = deps.platform.windowServer] {
        return windowServer ? runningEditorSnapshot(*windowServer) : std::set<MonitorEditor>{};
      };
    }
  }

  DispatchQueue& main;
  HostModelDependencies deps;

  // The model's fields; the first nine are published through the setters below.
  std::vector<MonitorEditor> runningEditors;
  // Published copy of choice.selected. A pass compares it with the editor it began with after its
  // waits, to notice that the user has chosen another.
  std::optional<MonitorEditor> selectedEditor;
  std::string status = std::string(texts::preparing);
  std::optional<std::string> sourceMessage;
  std::optional<Size> sourceResolution;
  std::optional<std::string> connectedDevice;
  bool permissionGranted = false;
  bool needsAttention = false;
  bool sharing = false;
  EditorSelection choice;
  std::shared_ptr<TaskHandle> loop;
  std::shared_ptr<TaskHandle> poll;
  std::shared_ptr<WakeSignal> reconcileWake;
  // Window and process of the player chosen last. It lets jianyingCandidate accept that window
  // even when its title no longer looks like a player's, and is forgotten once Jianying stops
  // running.
  std::optional<PlayerBinding> lastJianyingPlayer;
  // Uptime of the user's last change of editor. startCapture takes it as the zero point of the
  // switch timings and clears it.
  std::optional<double> switchStartedAt;
  // The editor that `capture` serves; both are set together in startCapture. Between a choice and
  // the pass that acts on it, this still names the old editor while selectedEditor names the new
  // one.
  std::optional<MonitorEditor> activeEditor;
  std::shared_ptr<CleanFeedDisplayHandle> display;
  std::shared_ptr<Capture> capture;
  std::optional<FinalCutBinding> fcpBinding;
  // Uptime of the first failed check of the Final Cut Pro viewer; empty again as soon as one check
  // succeeds.
  std::optional<double> fcpMissingSince;
  std::shared_ptr<StreamServer> server;
  bool discoveryAvailable = true;  // what the server's advertiser last said
  std::unique_ptr<ActivityToken> activity;
  // Identity of the current source, renewed by stopSource and startCapture. Capture callbacks
  // carry the value they were wired with, so a late one from a replaced capture no longer matches.
  Uuid generation = Uuid::random();
  // The same for the server's callbacks. It stays as it is when a source switch keeps the
  // connection.
  Uuid serverID = Uuid::random();
  // This flag and the next two are the conditions for binding. They can come true in any order, so
  // whatever sets one of them later calls bindIfReady.
  bool captureStarted = false;
  bool hasFrame = false;
  bool hasFraming = false;
  // Lets the system request be made once per model; later passes only look the permission up.
  bool requestedPermission = false;
  double retryAfter = kDistantPast;
  bool shuttingDown = false;
  std::optional<std::string> lastDecision;
  // The generation last joined to the server. Equal to `generation` means that the current capture
  // is bound, which also keeps bindIfReady from binding it twice.
  std::optional<Uuid> boundCapture;
  // The last quality the server asked for, handed to each capture at binding. A new server starts
  // again at balanced.
  StreamQuality streamQuality = StreamQuality::balanced;
  std::function<std::set<MonitorEditor>()> runningSnapshot;
  // The current server has said it listens (waiting or connected): only then is the host
  // ready for a client.
  bool listening = false;
  // The server's last failure text, kept as the status until a server listens again.
  std::optional<std::string> serverRetry;

  // Bookkeeping of this implementation.
  std::map<int, Observer> observers;
  int nextObserver = 1;
  int passes = 0;
  bool inPass = false;
  // Set by shutdown() and never cleared, so start() stays without effect afterwards. shuttingDown
  // is the flag that passes look at between their waits.
  bool shutdownStarted = false;
  bool shutdownFinished = false;
  std::vector<std::function<void()>> shutdownWaiters;
  // Runs the clean-feed display's blocking start away from main.
  std::shared_ptr<DispatchQueue> displayQueue;

  asio::any_io_executor executor() { return main.context().get_executor(); }
  double uptime() const { return deps.uptime(); }
  double wallNow() const { return deps.wallClock(); }

  // The task is detached and nobody receives its result, so anything it has to report must go into
  // the model's fields.
  template <class F>
  void spawn(F makeTask) {
    asio::co_spawn(executor(), std::move(makeTask), asio::detached);
  }
  // Hands `work` to main; it runs only while the model still exists.
  template <class F>
  void onMain(F work) {
    asio::post(executor(), [weak = weak_from_this(), work = std::move(work)]() mutable {
      if (auto self = weak.lock()) work(*self);
    });
  }

  // --- Published fields -----------------------------------------------------------------

  void tell(Field field, std::optional<std::string> upcoming = std::nullopt) {
    // The setters call this before they assign, so an observer that reads the field still sees the
    // old value. `upcoming` carries the new text for status and sourceMessage; for other fields,
    // and for a message being cleared, it is empty.
    if (observers.empty()) return;
    const Change change{field, std::move(upcoming)};
    // Observers may add or remove observers while being told.
    auto current = observers;
    for (auto& [token, observer] : current) {
      // The loop walks a copy, so the live map is asked again: an observer removed by an earlier
      // one in this round is not called any more, and one added in this round first hears of the
      // next change.
      if (observers.count(token)) observer(change);
    }
  }
  // This setter and those below return on an equal value, so a pass that finds nothing new tells
  // nobody.
  void setRunningEditors(std::vector<MonitorEditor> value) {
    if (value == runningEditors) return;
    tell(Field::runningEditors);
    runningEditors = std::move(value);
  }
  void setSelectedEditor(std::optional<MonitorEditor> value) {
    if (value == selectedEditor) return;
    tell(Field::selectedEditor);
    selectedEditor = value;
  }
  void setStatus(std::string value) {
    if (value == status) return;
    tell(Field::status, value);
    status = std::move(value);
  }
  void setSourceMessage(std::optional<std::string> value) {
    if (value == sourceMessage) return;
    tell(Field::sourceMessage, value);
    sourceMessage = std::move(value);
  }
  void setSourceResolution(std::optional<Size> value) {
    if (value == sourceResolution) return;
    tell(Field::sourceResolution);
    sourceResolution = value;
  }
  void setConnectedDevice(std::optional<std::string> value) {
    if (value == connectedDevice) return;
    tell(Field::connectedDevice);
    connectedDevice = std::move(value);
  }
  void setPermissionGranted(bool value) {
    if (value == permissionGranted) return;
    tell(Field::permissionGranted);
    permissionGranted = value;
  }
  void setNeedsAttention(bool value) {
    if (value == needsAttention) return;
    tell(Field::needsAttention);
    needsAttention = value;
  }
  void setSharing(bool value) {
    if (value == sharing) return;
    tell(Field::sharing);
    sharing = value;
  }

  // A single running editor is picked by the pass itself, so only two or more without a selection
  // need the user.
  bool needsEditorChoice() const { return runningEditors.size() >= 2 && !selectedEditor; }
  std::string selectedTitle() const {
    return std::string(selectedEditor ? selectedEditor->title() : kNoEditorTitle);
  }
  std::string editorChoiceStatus() const {
    return std::string(needsEditorChoice() ? texts::chooseEditor : texts::waitingForEditor);
  }
  // Only notes the delay and shows the reason; it stops nothing. Later passes leave editorStage at
  // the retryAfter check until the time is up, so the text stays visible.
  void setRetry(const std::string& description) {
    retryAfter = wallNow() + kRetryDelay;
    setStatus(std::string(texts::retryingPrefix) + description);
  }
  void tellServerMessage(const std::optional<std::string>& message) {
    if (server) server->updateSourceMessage(message);
  }
  // A status about the source; while the server keeps failing, its retry text stays.
  void setSourceStatus(std::string value) {
    setStatus(serverRetry ? *serverRetry : std::move(value));
  }
  // The status of a bound source: what the capture notes (Jianying and Final Cut Pro, whose
  // notes say the picture is lost), the device watching, or ready once the server listens.
  std::optional<std::string> boundStatus() const {
    const bool notes = activeEditor && (*activeEditor == MonitorEditor::jianying ||
                                        *activeEditor == MonitorEditor::finalCut);
    if (notes && sourceMessage) return *sourceMessage;
    if (connectedDevice) return std::string(texts::monitoringPrefix) + *connectedDevice;
    if (listening) return readyText();
    if (serverRetry) return *serverRetry;
    // Nothing to say yet: the server has neither listened nor failed. bindIfReady then leaves the
    // status as it is.
    return std::nullopt;
  }
  std::string readyText() const {
    if (discoveryAvailable) return std::string(texts::readyWaitingForClient);
    const uint16_t port = server ? server->listeningPort() : deps.port;
    return texts::readyWithoutDiscoveryText(
        deps.localAddresses ? deps.localAddresses() : std::vector<std::string>{}, port);
  }
  // The ready text follows the advertiser; every other status stays as it is.
  void setDiscoveryAvailable(bool available) {
    if (available == discoveryAvailable) return;
    // Must be taken before the flag changes. Afterwards readyText() gives the new wording, and the
    // comparison below could not tell whether the old ready text is being shown.
    const std::string shown = readyText();
    tell(Field::discoveryAvailable);
    discoveryAvailable = available;
    if (status == shown) setStatus(readyText());
  }

  // --- Start and shutdown ---------------------------------------------------------------

  void start() {
    // Inert after shutdown: a late start must not bring the loop back.
    if (loop || shutdownStarted) return;
    shuttingDown = false;
    reconcileWake = std::make_shared<WakeSignal>(executor());
    loop = std::make_shared<TaskHandle>(executor());
    // The loop gets a weak pointer, so a waiting loop does not keep the model alive.
    spawn(runLoop(weak_from_this(), reconcileWake, loop));
    // With an interval of zero or less there is no timer, and passes run only when start(),
    // requestPass() or selectEditor() sends a wake.
    if (deps.pollInterval > 0) {
      poll = std::make_shared<TaskHandle>(executor());
      spawn(runPoll(reconcileWake, poll, deps.pollInterval));
    }
    // Runs the first pass right away instead of after the first poll interval.
    reconcileWake->send();
  }

  static asio::awaitable<void> runLoop(std::weak_ptr<Impl> weak, std::shared_ptr<WakeSignal> wake,
                                       std::shared_ptr<TaskHandle> task) {
    while (co_await wake->next()) {
      // Locked anew for each pass and released at the end of the loop body, before the next wait.
      // Since the loop waits for reconcile to finish, two passes never overlap.
      auto self = weak.lock();
      if (!self || self->shuttingDown || task->isCancelled()) break;
      self->inPass = true;
      co_await self->reconcile(*task);
      self->inPass = false;
      ++self->passes;
    }
    // Every way out of the loop leads here. shutdownSteps waits for this mark, so a path that
    // skipped it would leave shutdown hanging.
    task->markEnded();
  }

  // Holds the sending end, not the model.
  static asio::awaitable<void> runPoll(std::shared_ptr<WakeSignal> wake,
                                       std::shared_ptr<TaskHandle> task, double interval) {
    while (!task->isCancelled()) {
      co_await task->sleep(interval);
      // The task can be cancelled during the sleep; without this second check one more wake would
      // go out.
      if (task->isCancelled()) break;
      wake->send();
    }
    task->markEnded();
  }

  void shutdown(std::function<void()> done) {
    // A call after the end is answered at once, within the call. One that comes during the
    // teardown joins the waiters, and only the first starts the steps.
    if (shutdownFinished) {
      if (done) done();
      return;
    }
    if (done) shutdownWaiters.push_back(std::move(done));
    if (shutdownStarted) return;
    shutdownStarted = true;
    // Holds the model strongly, so the teardown runs to its end even if the HostModel goes away
    // meanwhile. The pointer is a parameter and not a capture because the closure is a temporary,
    // while parameters live in the coroutine's frame.
    spawn([](std::shared_ptr<Impl> self) -> asio::awaitable<void> {
      co_await self->shutdownSteps();
      self->shutdownFinished = true;
      // The list is emptied before the calls, so a waiter that calls shutdown() again does not
      // change the vector being walked; with shutdownFinished already set, that call is answered
      // at once.
      for (auto& waiter : std::exchange(self->shutdownWaiters, {})) waiter();
    }(shared_from_this()));
  }

  asio::awaitable<void> shutdownSteps() {
    // Set before anything is taken down, so that a pass resuming during the waits below ends
    // instead of starting something new.
    shuttingDown = true;
    if (reconcileWake) {
      reconcileWake->finish();
      reconcileWake.reset();
    }
    if (poll) poll->cancel(), poll.reset();
    // Taken out of the field but kept here, because the wait further down still needs the handle.
    auto runningLoop = std::exchange(loop, nullptr);
    if (runningLoop) runningLoop->cancel();
    co_await stopSource(true, false);
    // A pass that was waiting when shutdown began ends at its next check; wait for it so
    // that nothing it started outlives the model's end.
    if (runningLoop && !runningLoop->hasEnded()) {
      model::StartFunction<bool> waitForLoop = [runningLoop](std::function<void(bool)> resume) {
        runningLoop->whenEnded([resume] { resume(true); });
      };
      co_await awaitCallback<bool>(waitForLoop);
    }
    // Catches what the ending pass may have put in place after the first teardown; with nothing
    // left it is skipped.
    if (capture || display || server) co_await stopSource(true, false);
  }

  // --- The pass -------------------------------------------------------------------------

  bool passMustEnd(const TaskHandle& task, std::optional<MonitorEditor> editor) const {
    // Asked again after waits within a pass, because the user may have chosen another editor or
    // shutdown may have begun meanwhile. Giving up loses nothing after a new choice, since
    // selectEditor has sent a wake for a fresh pass.
    return task.isCancelled() || shuttingDown || !selectedEditor || selectedEditor != editor;
  }

  asio::awaitable<void> reconcile(const TaskHandle& task) {
    if (shuttingDown || task.isCancelled()) co_return;

    const std::set<MonitorEditor> running = runningSnapshot();
    // A window number and process ID mean nothing once the process has gone, so the remembered
    // player goes with it.
    if (!running.count(MonitorEditor::jianying)) lastJianyingPlayer.reset();
    std::vector<MonitorEditor> inOrder;
    // The published list follows the order of allCases, not the ordering of the set.
    for (MonitorEditor e : MonitorEditor::allCases())
      if (running.count(e)) inOrder.push_back(e);
    setRunningEditors(std::move(inOrder));

    // A choice lasts as long as its editor runs. If Jianying was chosen and quits, a lone Resolve
    // is selected in its place; with Resolve and Premiere left, nothing is selected and the user
    // has to choose.
    if (!choice.selected || !running.count(*choice.selected)) {
      choice.selected = running.size() == 1 ? std::optional(*running.begin()) : std::nullopt;
    }
    setSelectedEditor(choice.selected);
    // Fixed for the whole pass. The field can change during any wait, and comparing the two
    // reveals it.
    const std::optional<MonitorEditor> editor = selectedEditor;

    SystemServices* services = deps.platform.systemServices.get();
    // Without system services the permission counts as missing.
    setPermissionGranted(services && services->preflightScreenCaptureAccess());
    if (!permissionGranted && !requestedPermission) {
      requestedPermission = true;
      setNeedsAttention(true);
      setPermissionGranted(services && services->requestScreenCaptureAccess());
    }
    setNeedsAttention(permissionGranted ? needsEditorChoice() : true);
    if (!permissionGranted) {
      serverRetry.reset();
      // Without permission nothing is kept: display, capture, server and client connection all go.
      if (capture || display || server) co_await stopSource(true, false);
      auto reason = services ? services->captureUnavailableReason() : std::nullopt;
      setStatus(reason ? *reason : std::string(texts::permissionMissing));
      co_return;
    }

    co_await editorStage(task, editor);
  }

  asio::awaitable<void> editorStage(const TaskHandle& task, std::optional<MonitorEditor> editor) {
    if (!editor) {
      const bool others = anyRunsBesidesJianying(runningEditors);
      // With no editor chosen the capture always ends. The display stays while an editor other
      // than Jianying runs, since that editor may be using it and may be chosen next.
      if (capture || (display && !others)) {
        co_await stopSource(!others, server != nullptr);
      }
      setStatus(editorChoiceStatus());
      // A client that stays connected is told what the host waits for, not that it is
      // switching sources.
      if (server && !capture) {
        // The status text doubles as the message, so the client reads the same words as the host
        // shows.
        setSourceMessage(status);
        tellServerMessage(sourceMessage);
      }
      co_return;
    }
    const MonitorEditor e = *editor;

    // A change of editor keeps both the display and the client; only the capture and what belongs
    // to it are replaced.
    if (activeEditor && *activeEditor != e) co_await stopSource(false, true);
    if (!anyRunsBesidesJianying(runningEditors) && display) {
      // The field is emptied before the wait, so nothing that runs during the close can close the
      // same display again.
      auto released = std::exchange(display, nullptr);
      co_await closeDisplay(released);
    }
    if (shuttingDown || selectedEditor != editor) co_return;

    // If this check ends the source, `capture` is empty afterwards and the same pass goes on to
    // look for the viewer again.
    if (e == MonitorEditor::finalCut && fcpBinding) co_await checkFinalCutBinding();

    // A capture that is already in place ends the pass here; everything below only serves to start
    // a new one.
    if (shuttingDown || selectedEditor != editor || capture) co_return;
    if (wallNow() < retryAfter) co_return;

    // Resolve and Premiere are always captured through the display. Final Cut Pro needs it only
    // when the displays present call for one, and Jianying never does.
    const bool wantsDisplay =
        e == MonitorEditor::resolve || e == MonitorEditor::premiere ||
        (e == MonitorEditor::finalCut && needsVirtualDisplay(currentDisplays()));
    if (!display && wantsDisplay) {
      setStatus(std::string(texts::preparingEditorPrefix) + std::string(e.title()) +
                std::string(texts::preparingEditorSuffix));
      auto started = co_await startDisplay();
      if (!started->display) {
        setRetry(started->errorDescription);
        co_return;
      }
      display = std::move(started->display);
      // Shutdown may have torn down while the helper started; this display is then ours
      // alone to remove.
      if (shuttingDown) {
        auto released = std::exchange(display, nullptr);
        co_await closeDisplay(released);
        co_return;
      }
    }
    if (passMustEnd(task, editor)) co_return;

    auto fetched = co_await fetchContent();
    if (!fetched.first) {
      setRetry(fetched.second ? fetched.second->description : std::string());
      co_return;
    }
    if (passMustEnd(task, editor)) co_return;

    auto source = resolveSource(*fetched.first, e, task);
    // resolveSource has already shown what it waits for. No retry delay is set, so the next pass
    // looks again.
    if (!source) co_return;
    if (passMustEnd(task, editor)) co_return;
    // Named values around each wait: GCC 12 mishandles temporaries in co_await conditions.
    auto toStart = std::make_shared<MonitorSource>(std::move(*source));
    const std::optional<PlatformError> error = co_await startCapture(toStart, e);
    if (error) setRetry(error->description);
  }

  asio::awaitable<void> checkFinalCutBinding() {
    // The route was worked out from the old list, so any change of displays voids it without a
    // grace period. The client stays connected.
    if (fcpBinding->displays != currentDisplays()) {
      co_await stopSource(false, true);
      co_return;
    }
    const auto info = toWindowInfo(deps.platform.windowServer->windowInfo(fcpBinding->window));
    const auto bounds = windowBounds(info);
    // All three must hold: the window exists, still belongs to the same process and has the same
    // frame. A viewer that was only moved therefore counts as missing too and is resolved anew
    // after the limit.
    if (info && info->ownerPID == fcpBinding->pid && bounds && *bounds == fcpBinding->frame) {
      fcpMissingSince.reset();
      co_return;
    }
    const double now = uptime();
    if (!fcpMissingSince) fcpMissingSince = now;
    // First missed at 10.0, the viewer is still tolerated at 10.3. At 10.7 the subtraction gives
    // slightly less than 0.7 in doubles, and the tolerance makes it count as reached, so the
    // source stops.
    if (now - *fcpMissingSince >= kViewerMissingLimit - kTimeTolerance) {
      co_await stopSource(false, true);
    }
  }

  // --- Source resolution ----------------------------------------------------------------

  std::vector<FinalCutRoute::Display> currentDisplays() const {
    std::vector<FinalCutRoute::Display> displays;
    if (!deps.platform.windowServer) return displays;
    const bool haveOwn = display != nullptr;
    const uint32_t ownID = haveOwn ? display->displayID() : 0;
    for (const Screen& screen : deps.platform.windowServer->screens()) {
      if (screen.displayID == 0) continue;
      // The last value marks a display as ours, either because its ID is that of the display held
      // here or because the window server flags it as such.
      displays.push_back({screen.displayID, screen.bounds, screen.isPrimary,
                          (haveOwn && screen.displayID == ownID) || screen.isOwnVirtualDisplay});
    }
    // checkFinalCutBinding compares whole lists, so they must not depend on the order in which the
    // window server names its screens.
    std::sort(displays.begin(), displays.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    return displays;
  }

  // Gives the owner's process ID when the window may be the player, otherwise nothing. The window
  // server is asked last, only about windows that have passed the owner and title checks.
  std::optional<int32_t> jianyingCandidate(const ShareableWindow& window,
                                           const std::set<int32_t>& pids) const {
    if (!window.owningApplication) return std::nullopt;
    const int32_t pid = window.owningApplication->processID;
    if (!pids.count(pid)) return std::nullopt;
    // Window and process must both match, so a window number that now belongs to another process
    // is not taken for the remembered player. With nothing remembered this is false.
    const bool remembered = lastJianyingPlayer == PlayerBinding{window.windowID, pid};
    if (!remembered && !(window.title && isPlayerTitle(*window.title))) return std::nullopt;
    const auto info = toWindowInfo(deps.platform.windowServer->windowInfo(window.windowID));
    if (!isUsablePlayerWindow(info, window.windowID, pid)) return std::nullopt;
    return pid;
  }

  void showWaiting(const std::string& text) {
    setStatus(text);
    setSourceMessage(text);
    tellServerMessage(text);
  }

  std::optional<MonitorSource> resolveSource(const ShareableContent& content, MonitorEditor e,
                                             const TaskHandle& task) {
    std::vector<ShareableApplicationRef> applications;
    std::set<int32_t> pids;
    for (const auto& app : content.applications) {
      if (app && e.matches(app->bundleIdentifier)) {
        applications.push_back(app);
        pids.insert(app->processID);
      }
    }
    // The running snapshot had the editor, but the list of shareable content does not; a later
    // pass asks again.
    if (applications.empty()) {
      setStatus(std::string(texts::waitingForShortNamePrefix) + std::string(e.shortName()) +
                std::string(texts::waitingForShortNameSuffix));
      return std::nullopt;
    }

    switch (e.value()) {
      case MonitorEditor::jianying: {
        std::vector<std::pair<ShareableWindowRef, int32_t>> found;
        std::vector<PlayerWindowCandidate> candidates;
        for (const auto& window : content.windows) {
          if (!window) continue;
          if (auto pid = jianyingCandidate(*window, pids)) {
            found.emplace_back(window, *pid);
            candidates.push_back({window->windowID, *pid, window->title});
          }
        }
        // The remembered player is passed along with the candidates. An empty answer with windows
        // found means that they leave no clear choice, and the text below then says there are
        // several.
        const auto chosen = choosePlayerWindow(lastJianyingPlayer, candidates);
        for (const auto& [window, pid] : found) {
          if (chosen && window->windowID == *chosen) {
            lastJianyingPlayer = PlayerBinding{window->windowID, pid};
            return MonitorSource::jianyingPlayer(window);
          }
        }
        const std::string text(found.empty() ? texts::waitingForJianyingPlayer
                                             : texts::severalJianyingPlayers);
        setStatus(text);
        tellServerMessage(text);
        return std::nullopt;
      }
      case MonitorEditor::finalCut: {
        // Read once and used for both the route and the binding, so later checks compare with the
        // very list the route was based on.
        const auto displays = currentDisplays();
        std::vector<ShareableWindowRef> onScreen;
        std::vector<FinalCutRoute::Window> windows;
        for (const auto& window : content.windows) {
          // Only on-screen windows of the editor's own processes take part in the route.
          if (!window || !window->isOnScreen || !window->owningApplication ||
              !pids.count(window->owningApplication->processID))
            continue;
          onScreen.push_back(window);
          windows.push_back({window->windowID, window->title, window->frame});
        }
        const auto route = FinalCutRoute::resolve(windows, displays);
        ShareableWindowRef viewer;
        if (route) {
          // The route names its window by number; the capture needs the window object itself.
          for (const auto& window : onScreen)
            if (window->windowID == route->window) viewer = window;
        }
        if (!viewer) {
          showWaiting(std::string(texts::waitingForFinalCutViewer));
          return std::nullopt;
        }
        if (task.isCancelled() || shuttingDown || selectedEditor != MonitorEditor::finalCut)
          return std::nullopt;
        // Stored before the capture starts, so the next pass can already check the viewer. A
        // failed start clears it again.
        fcpBinding = FinalCutBinding{viewer->windowID, viewer->owningApplication->processID,
                                     viewer->frame, displays};
        writeDiagnosticLine(std::string("VORNE_FCP_ROUTE mode=") +
                            (route->display.isVORNE ? "virtual" : "external"));
        return MonitorSource::finalCutViewer(viewer, route->display);
      }
      case MonitorEditor::resolve:
      case MonitorEditor::premiere: {
        // The feed is taken from our own display, and only once the shareable content lists it.
        // Until then the status says that the output is awaited.
        if (display) {
          const uint32_t id = display->displayID();
          for (const auto& d : content.displays) {
            if (d && d->displayID == id) return MonitorSource::cleanFeed(e, d, applications);
          }
        }
        setStatus(std::string(texts::waitingForOutputPrefix) + std::string(e.title()) +
                  std::string(texts::waitingForOutputSuffix));
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // --- Waits on the platform ------------------------------------------------------------

  using ContentResult = std::pair<std::optional<ShareableContent>, std::optional<PlatformError>>;

  asio::awaitable<ContentResult> fetchContent() {
    auto screenCapture = deps.platform.screenCapture;
    if (!screenCapture) {
      co_return ContentResult{std::nullopt, PlatformError{"无法读取可录制的内容", "no service"}};
    }
    model::StartFunction<std::shared_ptr<ContentResult>> fetch =
        [screenCapture](std::function<void(std::shared_ptr<ContentResult>)> resume) {
          // Both callback arguments go into one shared object because awaitCallback hands over a
          // single value.
          screenCapture->getShareableContent([resume](std::optional<ShareableContent> content,
                                                      std::optional<PlatformError> error) {
            resume(std::make_shared<ContentResult>(std::move(content), std::move(error)));
          });
        };
    auto shared = co_await awaitCallback<std::shared_ptr<ContentResult>>(fetch);
    co_return std::move(*shared);
  }

  asio::awaitable<std::shared_ptr<CleanFeedDisplayService::StartResult>> startDisplay() {
    using Result = CleanFeedDisplayService::StartResult;
    auto service = deps.platform.cleanFeedDisplay;
    // The result is never null: without a service it holds no display but an error text, which
    // editorStage shows like any failed start.
    if (!service) {
      auto result = std::make_shared<Result>();
      result->errorDescription = std::string(texts::displayUnsupported);
      co_return result;
    }
    // Made on first need and kept for later starts.
    if (!displayQueue) {
      displayQueue = std::make_shared<DispatchQueue>("com.vorne.monitor.clean-feed-start",
                                                     QualityOfService::userInitiated);
    }
    model::StartFunction<std::shared_ptr<Result>> startOffMain =
        [service, queue = displayQueue](std::function<void(std::shared_ptr<Result>)> resume) {
          // Main stays free while the service starts, so a new choice or a shutdown can happen
          // meanwhile; the caller has to check for both.
          queue->async([service, resume] { resume(std::make_shared<Result>(service->start())); });
        };
    auto result = co_await awaitCallback<std::shared_ptr<Result>>(startOffMain);
    co_return result;
  }

  asio::awaitable<void> closeDisplay(std::shared_ptr<CleanFeedDisplayHandle> handle) {
    if (!handle) co_return;
    // The closure holds the handle until the close has reported. The bool has no meaning of its
    // own; it only gives awaitCallback a value to pass.
    model::StartFunction<bool> close = [handle](std::function<void(bool)> resume) {
      handle->close([resume] { resume(true); });
    };
    co_await awaitCallback<bool>(close);
  }

  // Static and given its own reference, because callers have usually emptied the model's `capture`
  // field by then.
  static asio::awaitable<std::optional<PlatformError>> stopCapture(std::shared_ptr<Capture> c) {
    model::StartFunction<std::optional<PlatformError>> stop =
        [c](std::function<void(std::optional<PlatformError>)> resume) { c->stop(resume); };
    const std::optional<PlatformError> error =
        co_await awaitCallback<std::optional<PlatformError>>(stop);
    co_return error;
  }

  // --- Teardown -------------------------------------------------------------------------

  asio::awaitable<void> stopSource(bool releaseDisplay, bool preserveConnection) {
    // Renewed before anything stops, so reports caused by the teardown itself are dropped. The
    // source's fields are then cleared before the first wait, and whatever runs while the capture
    // stops finds a model without a source.
    generation = Uuid::random();
    boundCapture.reset();
    if (!preserveConnection) {
      // Changed before stop(), so a status that the server reports while stopping no longer
      // matches in its hop.
      serverID = Uuid::random();
      listening = false;
      if (server) server->stop();
      // The field is already empty when observers hear of the lost device, while the object itself
      // is let go only after they have been told.
      auto dropped = std::exchange(server, nullptr);
      setConnectedDevice(std::nullopt);
      setSharing(false);
      activity.reset();
      dropped.reset();
    }
    fcpBinding.reset();
    fcpMissingSince.reset();
    auto stopped = std::exchange(capture, nullptr);
    activeEditor.reset();
    captureStarted = hasFrame = hasFraming = false;
    setSourceMessage(preserveConnection ? std::optional(std::string(texts::switchingSource))
                                        : std::nullopt);
    if (sourceMessage && server) server->beginSource(generation, sourceMessage);
    setSourceResolution(std::nullopt);
    // The capture ends before the display is closed, since a clean feed is captured from that very
    // display.
    if (stopped) co_await stopCapture(stopped);
    if (releaseDisplay && display) {
      auto released = std::exchange(display, nullptr);
      co_await closeDisplay(released);
    }
  }

  // --- Server ---------------------------------------------------------------------------

  void startServer() {
    streamQuality = StreamQuality::balanced;
    serverID = Uuid::random();
    listening = false;
    const Uuid id = serverID;
    std::weak_ptr<Impl> weak = weak_from_this();
    // Takes a callback's work to main and runs it only if the model still exists and this server
    // is still the current one. A late report from a stopped server is thereby ignored.
    auto hop = [weak, executor = executor(), id](auto work) {
      asio::post(executor, [weak, id, work = std::move(work)]() mutable {
        auto self = weak.lock();
        if (self && self->serverID == id) work(*self);
      });
    };
    StreamServerOptions serverOptions = deps.serverOptions;
    if (serverOptions.makeAdvertiser) {
      // Wraps the given factory so that every advertiser it makes reports its availability to the
      // model. A factory that returns nothing is passed through.
      serverOptions.makeAdvertiser = [make = serverOptions.makeAdvertiser, hop] {
        auto advertiser = make();
        if (advertiser) {
          advertiser->setOnAvailability([hop](bool available) {
            hop([available](Impl& self) { self.setDiscoveryAvailable(available); });
          });
        }
        return advertiser;
      };
    }
    discoveryAvailable = true;
    server = std::make_shared<StreamServer>(
        [hop](StreamQuality quality) {
          hop([quality](Impl& self) {
            // Remembered even without a capture, because the next binding hands it on.
            self.streamQuality = quality;
            if (self.capture) self.capture->setQuality(quality);
          });
        },
        [hop](StreamServer::Status status) {
          hop([status = std::move(status)](Impl& self) { self.serverStatus(status); });
        },
        serverOptions);
    server->updateSourceMessage(sourceMessage);
    setSharing(true);
    if (deps.platform.systemServices) {
      // The token is held for as long as the server runs; stopSource releases it when the
      // connection is given up.
      activity = deps.platform.systemServices->beginActivity(std::string(texts::activityReason));
    }
    std::string name;
    if (deps.advertisedName) {
      name = *deps.advertisedName;
    } else if (deps.platform.systemServices) {
      name = deps.platform.systemServices->localizedHostName();
    }
    // Covers a configured name that is empty as well as a missing or empty host name.
    if (name.empty()) name = std::string(texts::fallbackHostName);
    // Comes last, after the message and the activity are in place.
    server->start(std::move(name), deps.port);
  }

  void serverStatus(const StreamServer::Status& s) {
    const bool ready = hasFrame && hasFraming;
    switch (s.kind) {
      case StreamServer::Status::Kind::connected:
        listening = true;
        serverRetry.reset();
        setConnectedDevice(s.text);
        // listening was set just above, so boundStatus() cannot be empty here.
        setStatus(ready ? *boundStatus()
                        : std::string(texts::connectedWaitingPrefix) + selectedTitle() +
                              std::string(texts::outputSuffix));
        // A client that connects before the picture is ready gets nothing yet; bindIfReady passes
        // on that a device is connected once it binds.
        if (captureStarted && ready && capture) capture->setStreaming(true, true);
        break;
      case StreamServer::Status::Kind::waiting:
        listening = true;
        serverRetry.reset();
        setConnectedDevice(std::nullopt);
        // Nobody is watching, so the streaming stops, but the capture stays in place for the next
        // client.
        if (capture) capture->setStreaming(false, false);
        setStatus(ready ? *boundStatus()
                        : std::string(texts::waitingPrefix) + selectedTitle() +
                              std::string(texts::outputSuffix));
        break;
      case StreamServer::Status::Kind::failed: {
        const Uuid id = serverID;
        spawn([](std::shared_ptr<Impl> self, Uuid id, std::string text) -> asio::awaitable<void> {
          // The hop checked the ID when it posted this report through, but the task runs on its
          // own and the server may have been replaced since.
          if (self->serverID != id) co_return;
          // Set before the teardown's wait, so that a pass running meanwhile neither starts
          // at once nor shows another status.
          self->retryAfter = self->wallNow() + kRetryDelay;
          self->serverRetry = std::string(texts::serverRetryPrefix) + text;
          // The display is kept for the next attempt. The server is not, and as its ID changes
          // here, a further report from it is ignored.
          co_await self->stopSource(false, false);
          self->setStatus(*self->serverRetry);
        }(shared_from_this(), id, s.text));
        break;
      }
    }
  }

  // --- Capture --------------------------------------------------------------------------

  asio::awaitable<std::optional<PlatformError>> startCapture(std::shared_ptr<MonitorSource> source,
                                                             MonitorEditor e) {
    auto c = Capture::create(deps.platform, deps.captureOptions);
    // A choice made at uptime 50.0 with the start reached at 50.25 is logged as 250 ms. Without a
    // preceding choice the time counts from here.
    const double t0 = switchStartedAt.value_or(uptime());
    // Cleared so that a later restart of the same source is not timed from an old choice.
    switchStartedAt.reset();
    const std::string raw(e.rawValue());
    writeDiagnosticLine("VORNE_SWITCH editor=" + raw +
                        " stage=source ms=" + wholeMilliseconds(uptime() - t0));
    generation = Uuid::random();
    const Uuid g = generation;
    activeEditor = e;
    // Stored before the start is awaited, so that a teardown during the wait finds this capture
    // and can stop it.
    capture = c;
    captureStarted = false;
    hasFrame = false;
    // Resolve and Premiere fill a whole display, so their framing counts as known from the start.
    // The other two must first report where the picture lies.
    hasFraming = e == MonitorEditor::resolve || e == MonitorEditor::premiere;
    if (server) {
      setSourceMessage(std::string(texts::switchingToPrefix) + std::string(e.title()));
      server->updateSourceMessage(sourceMessage);
    } else {
      setSourceMessage(std::nullopt);
    }
    setSourceResolution(std::nullopt);
    switch (e.value()) {
      case MonitorEditor::finalCut:
        setSourceStatus(std::string(texts::identifyingFinalCut));
        break;
      case MonitorEditor::jianying:
        setSourceStatus(std::string(texts::identifyingJianying));
        break;
      default:
        setSourceStatus(std::string(texts::waitingPrefix) + std::string(e.title()) +
                        std::string(texts::outputSuffix));
    }
    // The callbacks must be in place before the start, or an early frame would go unnoticed.
    wireCallbacks(*c, g, e, t0);

    model::StartFunction<std::optional<PlatformError>> begin =
        [c, source](std::function<void(std::optional<PlatformError>)> resume) {
          c->start(*source, resume);
        };
    const std::optional<PlatformError> error =
        co_await awaitCallback<std::optional<PlatformError>>(begin);
    if (!error) {
      // If the source was replaced during the start, this capture is no longer the model's, and
      // its success changes nothing.
      if (generation == g && !shuttingDown) {
        captureStarted = true;
        bindIfReady();
      }
      co_return std::nullopt;
    }
    // Only clears fields that still belong to this capture; a newer source that took over during
    // the wait keeps its own.
    if (generation == g) {
      capture.reset();
      activeEditor.reset();
      fcpBinding.reset();
    }
    // The local reference keeps the failed capture alive until its stop has reported, even though
    // the field is already empty.
    co_await stopCapture(c);
    co_return error;
  }

  void wireCallbacks(Capture& c, Uuid g, MonitorEditor e, double t0) {
    std::weak_ptr<Impl> weak = weak_from_this();
    // The counterpart of the server's hop, tied to the source: work runs on main only while this
    // generation is current.
    auto hop = [weak, executor = executor(), g](auto work) {
      asio::post(executor, [weak, g, work = std::move(work)]() mutable {
        auto self = weak.lock();
        if (self && self->generation == g) work(*self);
      });
    };
    c.onFrameAvailable = [hop, e, t0] {
      hop([e, t0](Impl& self) {
        writeDiagnosticLine("VORNE_SWITCH editor=" + std::string(e.rawValue()) +
                            " stage=first-capture ms=" + wholeMilliseconds(self.uptime() - t0));
        self.hasFrame = true;
        self.bindIfReady();
      });
    };
    // The rectangle itself is not used here; what matters is that the picture has been located.
    c.onPictureFraming = [hop](Rect) {
      hop([](Impl& self) {
        self.hasFraming = true;
        self.bindIfReady();
      });
    };
    c.onSourceResolution = [hop](Size size) {
      hop([size](Impl& self) { self.setSourceResolution(size); });
    };
    c.onSourceMessage = [hop, e](std::optional<std::string> text) {
      hop([e, text = std::move(text)](Impl& self) {
        self.setSourceMessage(text);
        const bool notesPicture = e == MonitorEditor::jianying || e == MonitorEditor::finalCut;
        // Before the framing is known, a note concerns the search and goes to both the host's
        // status and the client. Once frame and framing are there, it goes to the client, and a
        // bound source also refreshes its status. In between it only stays in sourceMessage, which
        // bindIfReady hands over.
        const bool looksForPicture = notesPicture && !self.hasFraming;
        if (text && looksForPicture) {
          self.setSourceStatus(*text);
          self.tellServerMessage(text);
        } else if (self.hasFrame && self.hasFraming) {
          self.tellServerMessage(text);
          // A bound player or viewer that lost its picture is not being watched.
          if (notesPicture && self.boundCapture == self.generation) {
            if (auto bound = self.boundStatus()) self.setStatus(*bound);
          }
        }
      });
    };
    c.onSourcePaused = [hop, e](bool paused) {
      // For editors without a display output, a pause changes nothing.
      if (!e.hasDisplayOutput()) return;
      hop([e, paused](Impl& self) {
        self.setSourceMessage(paused ? std::optional(std::string(texts::waitingPrefix) +
                                                     std::string(e.title()) +
                                                     std::string(texts::outputSuffix))
                                     : std::nullopt);
        self.tellServerMessage(self.sourceMessage);
      });
    };
    c.onError = [hop](PlatformError error) {
      hop([error = std::move(error)](Impl& self) {
        self.spawn(
            [](std::shared_ptr<Impl> self, Uuid g, PlatformError error) -> asio::awaitable<void> {
              // The capture may have been replaced between the hop and this task.
              if (self->generation != g) co_return;
              // Display and client survive a capture error. The retry text is set after the
              // teardown, and a pass after the delay starts a new capture.
              co_await self->stopSource(false, true);
              self->setRetry(error.description);
            }(self.shared_from_this(), self.generation, error));
      });
    };
  }

  void bindIfReady() {
    // Called after each condition comes true; the calls that come too early end here, and the last
    // one goes through.
    if (shuttingDown || !captureStarted || !hasFrame || !hasFraming || !capture) return;
    // The user has already chosen another editor. The next pass will stop this source, so it is
    // not shown to the client any more.
    if (activeEditor != selectedEditor) return;
    // The server starts only with the first source that is ready. Later sources are bound to the
    // same one as long as the connection is kept.
    if (!server) startServer();
    if (!server) return;
    // Further frame or framing reports of the same capture end here.
    if (boundCapture == generation) return;
    boundCapture = generation;
    // Must come before the message is cleared below, since the current text is handed over with
    // the capture. The last argument tells whether a device is connected already, as it is after a
    // switch that kept the client.
    bindCaptureToServer(*capture, server, generation,
                        sourceMessage ? *sourceMessage : std::string(texts::waitingForPicture),
                        streamQuality, connectedDevice.has_value());
    setSourceMessage(std::nullopt);
    // Ready only once the server listens; its own report says so when it gets there.
    if (auto bound = boundStatus()) setStatus(*bound);
    writeDiagnosticLine(
        std::string("VORNE_AUTO bound editor=") +
        (selectedEditor ? std::string(selectedEditor->rawValue()) : "none") +
        " preview=false connectionPreserved=" + (connectedDevice ? "true" : "false"));
  }

  // --- The user's choice ----------------------------------------------------------------

  void selectEditor(MonitorEditor x) {
    const std::optional<MonitorEditor> previous = selectedEditor;
    // An editor that is not running cannot be chosen: the old choice stays, and the comparison
    // below ends the call.
    if (std::find(runningEditors.begin(), runningEditors.end(), x) != runningEditors.end()) {
      choice.selected = x;
    }
    setSelectedEditor(choice.selected);
    if (selectedEditor != x) return;
    if (previous != x) switchStartedAt = uptime();
    // A choice by the user does not wait out the delay of an earlier failure.
    retryAfter = kDistantPast;
    if (reconcileWake) reconcileWake->send();

    std::string decision = "running=";
    for (std::size_t i = 0; i < runningEditors.size(); ++i) {
      if (i) decision += ",";
      decision += runningEditors[i].rawValue();
    }
    decision += " selected=" + std::string(selectedEditor->rawValue());
    // Choosing the same editor again with the same editors running writes no second line.
    if (decision != lastDecision) {
      lastDecision = decision;
      writeDiagnosticLine("VORNE_AUTO " + decision);
    }

    // The user went back to the editor still being captured, for instance to another and back
    // before a pass ran. The announced switch is then withdrawn.
    if (activeEditor == x) {
      if (sourceMessage && sourceMessage->starts_with(texts::switchingToPrefix)) {
        setSourceMessage(std::nullopt);
        tellServerMessage(std::nullopt);
      }
    } else if (server) {
      // Shown at once to host and client; the actual change is left to the pass that was just
      // woken.
      const std::string text = std::string(texts::switchingToPrefix) + std::string(x.title());
      setSourceMessage(text);
      server->updateSourceMessage(text);
      setStatus(text);
    }
    setNeedsAttention(permissionGranted ? needsEditorChoice() : true);
  }
};

// --- HostModel ----------------------------------------------------------------------------

std::shared_ptr<HostModel> HostModel::create(DispatchQueue& main,
                                             HostModelDependencies dependencies) {
  return std::shared_ptr<HostModel>(new HostModel(main, std::move(dependencies)));
}

HostModel::HostModel(DispatchQueue& main, HostModelDependencies dependencies)
    : impl_(std::make_shared<Impl>(main, std::move(dependencies))) {}

// Waits for nothing. The orderly teardown of capture, display and server, with its waits, is what
// shutdown() does.
HostModel::~HostModel() {
  // Tasks still running end at their next check; nobody hears of their changes.
  impl_->observers.clear();
  impl_->shuttingDown = true;
  if (impl_->reconcileWake) impl_->reconcileWake->finish();
  if (impl_->poll) impl_->poll->cancel();
  if (impl_->loop) impl_->loop->cancel();
}

const std::vector<MonitorEditor>& HostModel::runningEditors() const {
  return impl_->runningEditors;
}
std::optional<MonitorEditor> HostModel::selectedEditor() const { return impl_->selectedEditor; }
const std::string& HostModel::status() const { return impl_->status; }
const std::optional<std::string>& HostModel::sourceMessage() const { return impl_->sourceMessage; }
std::optional<Size> HostModel::sourceResolution() const { return impl_->sourceResolution; }
const std::optional<std::string>& HostModel::connectedDevice() const {
  return impl_->connectedDevice;
}
bool HostModel::permissionGranted() const { return impl_->permissionGranted; }
bool HostModel::needsAttention() const { return impl_->needsAttention; }
bool HostModel::sharing() const { return impl_->sharing; }
bool HostModel::discoveryAvailable() const { return impl_->discoveryAvailable; }

bool HostModel::isMonitoring() const {
  // During a switch boundCapture is empty or outdated, and a bound source that reports trouble has
  // a message; neither counts as monitoring, even with a device connected.
  return impl_->connectedDevice && impl_->boundCapture == impl_->generation &&
         !impl_->sourceMessage;
}
bool HostModel::needsEditorChoice() const { return impl_->needsEditorChoice(); }
std::optional<std::string_view> HostModel::editorHint() const {
  if (!impl_->selectedEditor) return std::nullopt;
  return impl_->selectedEditor->hint();
}

int HostModel::addObserver(Observer observer) {
  // Tokens count up from 1 and are not reused, so removing an old token cannot hit a newer
  // observer.
  const int token = impl_->nextObserver++;
  impl_->observers.emplace(token, std::move(observer));
  return token;
}
void HostModel::removeObserver(int token) { impl_->observers.erase(token); }

void HostModel::start() { impl_->start(); }
void HostModel::shutdown(std::function<void()> done) { impl_->shutdown(std::move(done)); }
void HostModel::selectEditor(MonitorEditor editor) { impl_->selectEditor(editor); }
// True only means that the name is known. Whether the editor was really selected depends on its
// being among the running ones.
bool HostModel::selectEditor(std::string_view rawValue) {
  auto editor = MonitorEditor::fromRawValue(rawValue);
  if (!editor) return false;
  impl_->selectEditor(*editor);
  return true;
}

void HostModel::adoptClient(std::unique_ptr<PeerTransport> transport) {
  // Without a server the transport is destroyed when this call returns.
  if (impl_->server) impl_->server->adopt(std::move(transport));
}

uint16_t HostModel::listeningPort() const {
  return impl_->server ? impl_->server->listeningPort() : 0;
}

void HostModel::requestPass() {
  // Does nothing before start() or after shutdown(), when there is no loop to wake.
  if (impl_->reconcileWake) impl_->reconcileWake->send();
}
// Passes that ended early, for instance for lack of permission, are counted too.
int HostModel::passesCompleted() const { return impl_->passes; }
bool HostModel::isPassRunning() const { return impl_->inPass; }

std::set<MonitorEditor> runningEditorSnapshot(WindowServer& windowServer) {
  std::set<MonitorEditor> running;
  const auto applications = windowServer.runningApplications();
  for (MonitorEditor editor : MonitorEditor::allCases()) {
    // One matching application is enough, so an editor with several processes is entered once.
    for (const auto& app : applications) {
      if (editor.matches(app.bundleIdentifier)) {
        running.insert(editor);
        break;
      }
    }
  }
  return running;
}

}  // namespace vorne
