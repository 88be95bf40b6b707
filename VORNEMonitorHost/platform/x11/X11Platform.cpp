/*
 * Builds the platform's services on top of one ConnectionHolder. The capture, window list and
 * system services keep the holder, not a connection, and ask it anew in each call that needs X, so
 * they carry on after a reconnect; a stream keeps the connection it was made with. Queries go
 * through a short-lived X11Desktop and come back converted to points. Content fetches run on a
 * process queue, while the other queries run on the caller's thread and may wait there for a
 * display that is still opening.
 */
#include "platform/x11/X11Platform.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/x11/X11CaptureStream.h"
#include "platform/x11/X11CleanFeedDisplay.h"
#include "platform/x11/X11Desktop.h"

namespace vorne::x11 {
namespace {

// screens() recognises the clean feed's own output by comparing RandR monitor names with this one.
constexpr std::string_view kOwnVirtualDisplayName = kCleanFeedName;

// Only the description is reused: each failure pairs it with its own reason as the second field.
const PlatformError kNoDisplay{"无法连接 X 显示服务器", ""};

// Without an X server there is nothing to capture, whatever the user allows.
std::string noDisplayText(const std::string& name) {
  // An empty name means $DISPLAY, as in makeX11Platform. getenv returns null when the variable is
  // unset, and a std::string must not be built from null, hence the fallback to "".
  std::string shown = name;
  if (shown.empty()) {
    const char* fromEnvironment = std::getenv("DISPLAY");
    shown = fromEnvironment ? fromEnvironment : "";
  }
  if (shown.empty()) return "未设置 DISPLAY，连接不到 X 显示 · 请在图形桌面中启动或设置 DISPLAY";
  return "连接不到 X 显示 " + shown + " · 请在图形桌面中启动或设置 DISPLAY";
}

// Owns the shared connection and replaces it when it breaks. mutex_ guards every member except the
// constant name_ and is held while get() waits, so concurrent callers queue up behind the one
// waiting and then find its result.
class ConnectionHolder {
 public:
  explicit ConnectionHolder(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // Returns the working connection, or null with the latest failure in `error`. It can block for
  // up to kReplyTimeout during a new attempt; in the pause after a failed one it returns at once
  // with the stored error.
  std::shared_ptr<XcbConnection> get(std::string* error = nullptr) {
    std::lock_guard lock(mutex_);
    if (connection_ && connection_->hasError()) {
      // Drops only the holder's reference; a stream still using the broken connection keeps it
      // alive until it lets go.
      connection_.reset();
      lastError_ = "X connection broken";
    }
    const double now = systemUptime();
    // A negative attemptedAt_ means no attempt yet, so the first call is never held back. While
    // opening_ is set no second open starts, however long the first one takes.
    if (!connection_ && !opening_ && (attemptedAt_ < 0 || now - attemptedAt_ >= 1.0)) {
      attemptedAt_ = now;
      opening_ = startOpening();
    }
    // Only the first kReplyTimeout of an attempt is waited for; later callers look.
    if (!connection_ && opening_ &&
        opening_->wait(std::max(0.0, opening_->startedAt + kReplyTimeout - systemUptime()))) {
      // The worker writes nothing after setting finished, which wait() saw under the opening's
      // mutex, so these fields are read without it. The connection is still null when the open
      // failed; error then says why.
      connection_ = std::move(opening_->connection);
      lastError_ = opening_->error;
      opening_.reset();
      // The pause counts from the end of the attempt: one started at 10.0 that fails at 10.4 is
      // not repeated before 11.4.
      attemptedAt_ = systemUptime();
    } else if (!connection_ && opening_) {
      // opening_ is kept, so a later call can still pick up the connection if the server answers
      // after all.
      lastError_ = "X display " + name_ + " does not answer";
    }
    if (!connection_ && error) *error = lastError_;
    return connection_;
  }

 private:
  // xcb_connect waits for the server's setup without a limit: it runs on a process queue,
  // at most one at a time, and a server that does not answer is given up on after
  // kReplyTimeout (the open ends whenever the server answers or goes away).
  struct Opening {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    double startedAt = systemUptime();
    std::shared_ptr<XcbConnection> connection;
    std::string error;

    // Whether the open ended within `seconds`. With 0 it only looks at finished, which is how
    // callers after the timeout avoid waiting.
    bool wait(double seconds) {
      std::unique_lock lock(mutex);
      return done.wait_for(lock, std::chrono::duration<double>(seconds),
                           [this] { return finished; });
    }
  };

  // The task holds copies of the name and of the shared Opening, not the holder, so the holder may
  // be destroyed while xcb_connect is still blocked.
  std::shared_ptr<Opening> startOpening() {
    auto opening = std::make_shared<Opening>();
    // One queue per display: a server that never answers holds up only its own opens.
    processQueue("vorne.x11.open " + name_, QualityOfService::userInitiated)
        .async([opening, name = name_] {
          std::string error;
          auto connection = XcbConnection::open(name, &error);
          // Taken only after the open has returned: held during it, the lock would keep wait()
          // from timing out, since wait_for must get the mutex back before it returns.
          std::lock_guard lock(opening->mutex);
          opening->connection = std::move(connection);
          opening->error = std::move(error);
          opening->finished = true;
          opening->done.notify_all();
        });
    return opening;
  }

  std::mutex mutex_;
  const std::string name_;
  std::shared_ptr<XcbConnection> connection_;
  std::shared_ptr<Opening> opening_;
  double attemptedAt_ = -1;
  std::string lastError_;
};

DispatchQueue& contentThread() {
  return processQueue("vorne.x11.content", QualityOfService::userInitiated);
}

// Windows, applications and displays are read one after another, with a single monitor list used
// for every conversion to points so that all rectangles share one layout.
ShareableContent readContent(const std::shared_ptr<XcbConnection>& connection) {
  X11Desktop desktop(connection);
  auto windows = desktop.clientWindows();
  const auto monitors = desktop.monitors();
  ShareableContent content;
  std::map<int32_t, ShareableApplicationRef> byPid;
  for (auto& app : desktop.runningApplications(windows)) {
    auto ref = std::make_shared<const ShareableApplication>(
        ShareableApplication{app.processID, app.bundleIdentifier, app.name});
    // Windows point to the same application object as the list does. The copy is stored here first
    // because the next line moves ref away and leaves it null.
    byPid[app.processID] = ref;
    content.applications.push_back(std::move(ref));
  }
  std::reverse(windows.begin(), windows.end());  // front to back
  for (const auto& w : windows) {
    // Stays null for a window without a process id or whose process is not among the applications;
    // the window is listed all the same.
    ShareableApplicationRef owner;
    if (w.pid) {
      auto it = byPid.find(*w.pid);
      if (it != byPid.end()) owner = it->second;
    }
    content.windows.push_back(std::make_shared<const ShareableWindow>(ShareableWindow{
        w.id, w.title, desktop.toPoints(w.rootRect, monitors), w.onScreen(), owner}));
  }
  for (const auto& m : monitors) {
    const Rect frame = desktop.toPoints(m.rootRect, monitors);
    content.displays.push_back(std::make_shared<const ShareableDisplay>(
        ShareableDisplay{m.id, frame, frame.width(), frame.height()}));
  }
  return content;
}

// A stream on a display that could not be opened: it never starts. Completions run on
// the content thread, never on the caller's.
class UnavailableStream final : public CaptureStream {
 public:
  explicit UnavailableStream(PlatformError error) : error_(std::move(error)) {}
  // Accepts the handler and drops it, as no sample will ever come; the error is delivered by
  // startCapture() instead.
  std::optional<PlatformError> addOutput(DispatchQueue&, SampleHandler) override {
    return std::nullopt;
  }
  void startCapture(Completion completion) override { complete(std::move(completion), error_); }
  void stopCapture(Completion completion) override {
    complete(std::move(completion), std::nullopt);
  }
  void updateConfiguration(const StreamConfiguration&, Completion completion) override {
    complete(std::move(completion), error_);
  }
  void updateContentFilter(const ContentFilter&, Completion completion) override {
    complete(std::move(completion), error_);
  }

 private:
  // Static, with everything captured by value, so the stream may be gone before its completion
  // runs.
  static void complete(Completion completion, std::optional<PlatformError> error) {
    contentThread().async(
        [completion = std::move(completion), error = std::move(error)] { completion(error); });
  }
  PlatformError error_;
};

class X11ScreenCapture final : public ScreenCapture {
 public:
  explicit X11ScreenCapture(std::shared_ptr<ConnectionHolder> holder)
      : holder_(std::move(holder)) {}

  void getShareableContent(ContentCompletion completion) override {
    // Captures the holder rather than this object, which may be destroyed before the task runs.
    // The wait in get() then also falls on the queue, not on the caller.
    contentThread().async([holder = holder_, completion = std::move(completion)] {
      std::string why;
      auto connection = holder->get(&why);
      if (!connection) {
        completion(std::nullopt, PlatformError{kNoDisplay.description, why});
        return;
      }
      ShareableContent content = readContent(connection);
      connection->drainEvents();
      // Checked after reading, because a connection that broke midway could leave an incomplete
      // list that looks like a valid one.
      if (connection->hasError()) {
        completion(std::nullopt, PlatformError{kNoDisplay.description, "X connection broken"});
        return;
      }
      completion(std::move(content), std::nullopt);
    });
  }

  CaptureStreamRef makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                              CaptureStream::StopHandler stopped) override {
    std::string why;
    auto connection = holder_->get(&why);
    if (!connection)
      return std::make_shared<UnavailableStream>(PlatformError{kNoDisplay.description, why});
    return makeX11CaptureStream(std::move(connection), filter, configuration, std::move(stopped));
  }

  // Falls back to 1, one pixel per point, while there is no connection.
  double pixelsPerPoint() const override {
    auto connection = holder_->get();
    return connection ? connection->pixelsPerPoint() : 1;
  }

 private:
  std::shared_ptr<ConnectionHolder> holder_;
};

class X11WindowServer final : public WindowServer {
 public:
  explicit X11WindowServer(std::shared_ptr<ConnectionHolder> holder) : holder_(std::move(holder)) {}

  // Empty when there is no connection, for number 0, and for a window that can't be found, so
  // callers can't tell these apart.
  std::optional<WindowListEntry> windowInfo(uint32_t number) override {
    auto connection = holder_->get();
    if (!connection || number == 0) return std::nullopt;
    X11Desktop desktop(connection);
    auto window = desktop.window(number);
    if (!window) return std::nullopt;
    WindowListEntry entry;
    entry.number = window->id;
    entry.ownerPID = window->pid;
    entry.isOnScreen = window->onScreen();
    entry.bounds = desktop.toPoints(window->rootRect, desktop.monitors());
    return entry;
  }

  std::vector<RunningApplication> runningApplications() override {
    auto connection = holder_->get();
    if (!connection) return {};
    X11Desktop desktop(connection);
    return desktop.runningApplications(desktop.clientWindows());
  }

  std::vector<Screen> screens() override {
    auto connection = holder_->get();
    if (!connection) return {};
    X11Desktop desktop(connection);
    const auto monitors = desktop.monitors();
    std::vector<Screen> screens;
    for (const auto& m : monitors) {
      screens.push_back({m.id, desktop.toPoints(m.rootRect, monitors), m.primary,
                         m.name == kOwnVirtualDisplayName, m.name});
    }
    return screens;
  }

 private:
  std::shared_ptr<ConnectionHolder> holder_;
};

class X11SystemServices final : public SystemServices {
 public:
  explicit X11SystemServices(std::shared_ptr<ConnectionHolder> holder)
      : holder_(std::move(holder)) {}

  // Capture needs the display, shared memory and Composite; a Wayland session without X
  // access has none of them.
  // A server that stopped answering is found out here (one round trip, bounded).
  bool preflightScreenCaptureAccess() override {
    auto connection = holder_->get();
    // The round trip comes last, so it is only paid for when the connection and both extensions
    // are there.
    return connection && connection->hasShm() && connection->hasComposite() &&
           connection->awaitReplies();
  }
  bool requestScreenCaptureAccess() override { return preflightScreenCaptureAccess(); }
  std::optional<std::string> captureUnavailableReason() override {
    if (holder_->get()) return std::nullopt;
    return noDisplayText(holder_->name());
  }
  std::unique_ptr<ActivityToken> beginActivity(const std::string&) override {
    return beginTimerSlackActivity();
  }
  std::string localizedHostName() override { return readLocalizedHostName(); }
  bool openScreenRecordingSettings() override { return openDesktopPrivacySettings(); }

 private:
  std::shared_ptr<ConnectionHolder> holder_;
};

}  // namespace

Platform makeX11Platform(const std::string& displayName) {
  auto holder = std::make_shared<ConnectionHolder>(displayName);
  // Starts the first open right away and waits for it, at most kReplyTimeout. The result is
  // ignored: the platform is returned either way, and later calls try again.
  holder->get();
  return Platform{
      std::make_shared<X11ScreenCapture>(holder), std::make_shared<X11WindowServer>(holder),
      std::make_shared<X11SystemServices>(holder), makeCleanFeedDisplayService(displayName)};
}

}  // namespace vorne::x11
