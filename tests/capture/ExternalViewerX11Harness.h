// External viewers on the Xorg dummy server: the real X11 platform, the host's clean-feed
// display made by the built vorne-monitor as its helper, demo editors, and a real Capture
// whose callbacks the test reads. Windows are driven from outside, as a user would, with
// xdotool, xprop and xrandr. Reusable by end-to-end tests that add a host model on top.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/FinalCutRoute.h"
#include "capture/Capture.h"
#include "platform/CleanFeedDisplay.h"
#include "platform/x11/X11CleanFeedDisplay.h"
#include "platform/x11/X11Platform.h"
#include "tests/tools/vorne-demo-editor/DemoHarness.h"

namespace vorne::testing {

// Runs an X client tool on the display; true when it exits with status 0.
inline bool runXTool(const std::string& display, const std::string& tool,
                     std::vector<std::string> arguments) {
  ChildProcessOptions options;
  options.executable = tool;
  options.arguments = std::move(arguments);
  options.extraEnvironment = {"DISPLAY=" + display};
  auto child = ChildProcess::spawn(options);
  if (!child) return false;
  const int status = child->wait();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline std::string hexWindow(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", id);
  return text;
}

class XorgViewerDesktop {
 public:
  // False (and the test skipped) outside the test environment.
  bool open() {
    display_ = environmentOrEmpty("VORNE_TEST_XORG_DISPLAY");
    if (display_.empty()) return false;
    platform_ = x11::makeX11Platform(display_);
    service_ = x11::makeCleanFeedDisplayService(display_, VORNE_MONITOR_EXECUTABLE);
    return true;
  }
  ~XorgViewerDesktop() {
    if (cleanFeed_) closeCleanFeed();
    for (const auto& name : addedMonitors_) xrandr({"--delmonitor", name});
  }

  const std::string& display() const { return display_; }
  Platform& platform() { return platform_; }

  uint32_t startCleanFeed() {
    auto started = service_->start();
    EXPECT_TRUE(started.display) << started.errorDescription;
    if (!started.display) return 0;
    cleanFeed_ = std::move(started.display);
    return cleanFeed_->displayID();
  }
  void closeCleanFeed() {
    auto done = std::make_shared<std::promise<void>>();
    cleanFeed_->close([done] { done->set_value(); });
    EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    cleanFeed_.reset();
  }

  bool xrandr(std::vector<std::string> arguments) {
    return runXTool(display_, "/usr/bin/xrandr", std::move(arguments));
  }
  bool xdotool(std::vector<std::string> arguments) {
    return runXTool(display_, "/usr/bin/xdotool", std::move(arguments));
  }
  // Adds a RandR monitor (e.g. "800/200x600/150+100+200"), removed at the end.
  bool addMonitor(const std::string& name, const std::string& geometry) {
    if (!xrandr({"--setmonitor", name, geometry, "none"})) return false;
    addedMonitors_.push_back(name);
    return true;
  }
  bool removeMonitor(const std::string& name) {
    addedMonitors_.erase(std::remove(addedMonitors_.begin(), addedMonitors_.end(), name),
                         addedMonitors_.end());
    return xrandr({"--delmonitor", name});
  }
  // Makes a window look as if another process opened it (its _NET_WM_PID).
  bool setWindowPID(uint32_t window, int32_t pid) {
    return runXTool(display_, "/usr/bin/xprop",
                    {"-id", hexWindow(window), "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID",
                     std::to_string(pid)});
  }

  std::optional<ShareableContent> content() { return fetchContent(*platform_.screenCapture); }

  // The displays as the host model lists them: by id, the clean feed marked.
  std::vector<FinalCutRoute::Display> displays() {
    std::vector<FinalCutRoute::Display> list;
    for (const Screen& s : platform_.windowServer->screens())
      list.push_back({s.displayID, s.bounds, s.isPrimary, s.isOwnVirtualDisplay});
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.id < b.id; });
    return list;
  }

  static ShareableDisplayRef displayWithID(const ShareableContent& content, uint32_t id) {
    for (const auto& d : content.displays)
      if (d->displayID == id) return d;
    return nullptr;
  }
  static ShareableApplicationRef applicationOf(const ShareableContent& content, int32_t pid) {
    for (const auto& a : content.applications)
      if (a->processID == pid) return a;
    return nullptr;
  }

  // The source the host model makes of a clean feed shown by the editor process `pid`.
  std::optional<MonitorSource> cleanFeedSource(MonitorEditor editor, uint32_t displayID,
                                               int32_t pid) {
    auto now = content();
    if (!now) return std::nullopt;
    auto display = displayWithID(*now, displayID);
    auto application = applicationOf(*now, pid);
    if (!display || !application) return std::nullopt;
    return MonitorSource::cleanFeed(editor, display, {application});
  }
  // The Final Cut Pro viewer source by the host's route, for the editor process `pid`.
  std::optional<MonitorSource> finalCutSource(int32_t pid) {
    auto now = content();
    if (!now) return std::nullopt;
    std::vector<FinalCutRoute::Window> windows;
    for (const auto& w : now->windows) {
      if (w->owningApplication && w->owningApplication->processID == pid && w->isOnScreen)
        windows.push_back({w->windowID, w->title, w->frame});
    }
    const auto route = FinalCutRoute::resolve(windows, displays());
    if (!route) return std::nullopt;
    auto window = windowWithID(*now, route->window);
    if (!window) return std::nullopt;
    return MonitorSource::finalCutViewer(window, route->display);
  }

 private:
  std::string display_;
  Platform platform_;
  std::shared_ptr<CleanFeedDisplayService> service_;
  std::unique_ptr<CleanFeedDisplayHandle> cleanFeed_;
  std::vector<std::string> addedMonitors_;
};

// A Capture on the real platform with its own tick timer, and what its callbacks said.
class LiveCapture {
 public:
  explicit LiveCapture(Platform& platform, Capture::Options options = {}) {
    capture_ = Capture::create(platform, std::move(options));
    capture_->onFrameAvailable = [this] { record([&] { ++frameAvailable_; }); };
    capture_->onSourcePaused = [this](bool p) { record([&] { paused_.push_back(p); }); };
    capture_->onPictureFraming = [this](Rect r) { record([&] { framings_.push_back(r); }); };
    capture_->onSourceMessage = [this](std::optional<std::string> m) {
      record([&] { messages_.push_back(m); });
    };
    capture_->onError = [this](PlatformError e) {
      record([&] { errors_.push_back(e.description); });
    };
  }
  ~LiveCapture() {
    stop();
    capture_.reset();
  }

  std::optional<PlatformError> start(MonitorSource source) {
    startedAt_ = systemUptime();
    std::promise<std::optional<PlatformError>> done;
    capture_->start(std::move(source), [&](std::optional<PlatformError> e) { done.set_value(e); });
    return done.get_future().get();
  }
  void stop() {
    if (!capture_) return;
    std::promise<void> done;
    capture_->stop([&](std::optional<PlatformError>) { done.set_value(); });
    done.get_future().wait();
  }
  Capture::Snapshot state() {
    return capture_->queue().sync([&] { return capture_->snapshot(); });
  }

  // Waits up to `seconds` for the condition over the recorded callbacks.
  template <class F>
  bool waitFor(F&& condition, double seconds = 10) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return condition(); });
  }
  bool waitForPaused(std::vector<bool> expected, double seconds = 10) {
    return waitFor([&] { return paused_ == expected; }, seconds);
  }

  // Read under lock() or read(); the callbacks write them on the capture queue.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  template <class F>
  auto read(F&& f) {
    std::lock_guard hold(mutex_);
    return f();
  }
  int frameAvailable_ = 0;
  std::vector<bool> paused_;
  std::vector<Rect> framings_;
  std::vector<std::optional<std::string>> messages_;
  std::vector<std::string> errors_;
  // Uptime when start() was called, and of the first framing and first picture.
  double startedAt_ = 0;
  double firstFramingAt_ = 0;
  double firstPictureAt_ = 0;

 private:
  template <class F>
  void record(F&& change) {
    std::lock_guard lock(mutex_);
    change();
    if (!framings_.empty() && !firstFramingAt_) firstFramingAt_ = systemUptime();
    if (frameAvailable_ && !firstPictureAt_) firstPictureAt_ = systemUptime();
    changed_.notify_all();
  }

  std::shared_ptr<Capture> capture_;
  std::mutex mutex_;
  std::condition_variable changed_;
};

}  // namespace vorne::testing
