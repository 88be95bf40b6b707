// External viewers on the Xorg dummy server (tests/support/XorgDesktop.h): demo editors and
// a real Capture whose callbacks the test reads. Reusable by end-to-end tests that add a host
// model on top.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/Capture.h"
#include "tests/support/XorgDesktop.h"
#include "tests/tools/vorne-demo-editor/DemoHarness.h"

namespace vorne::testing {

// The Xorg desktop with what the external-viewer tests ask of it.
class XorgViewerDesktop : public XorgDesktop {
 public:
  // Makes a window look as if another process opened it (its _NET_WM_PID).
  bool setWindowPID(uint32_t window, int32_t pid) {
    return runXTool(display_, "/usr/bin/xprop",
                    {"-id", hexWindow(window), "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID",
                     std::to_string(pid)});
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
