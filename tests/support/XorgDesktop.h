// The Xorg dummy server of the test environment through the real X11 platform: the host's
// clean-feed display made by the built vorne-monitor as its helper, and RandR monitors a
// test adds, all removed when the object goes. Windows are driven from outside, as a user
// would, with xdotool and xrandr.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/FinalCutRoute.h"
#include "platform/ChildProcess.h"
#include "platform/CleanFeedDisplay.h"
#include "platform/Platform.h"
#include "platform/x11/X11CleanFeedDisplay.h"
#include "platform/x11/X11Platform.h"
#include "tests/platform/CaptureTestSupport.h"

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

class XorgDesktop {
 public:
  XorgDesktop() = default;
  XorgDesktop(const XorgDesktop&) = delete;
  XorgDesktop& operator=(const XorgDesktop&) = delete;
  ~XorgDesktop() {
    if (cleanFeed_) closeCleanFeed();
    for (const auto& name : addedMonitors_) xrandr({"--delmonitor", name});
  }

  // False (and the test to be skipped) outside the test environment.
  bool open() {
    const char* display = std::getenv("VORNE_TEST_XORG_DISPLAY");
    display_ = display ? display : "";
    if (display_.empty()) return false;
    platform_ = x11::makeX11Platform(display_);
    service_ = x11::makeCleanFeedDisplayService(display_, VORNE_MONITOR_EXECUTABLE);
    return true;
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

 protected:
  std::string display_;
  Platform platform_;
  std::shared_ptr<CleanFeedDisplayService> service_;
  std::unique_ptr<CleanFeedDisplayHandle> cleanFeed_;
  std::vector<std::string> addedMonitors_;
};

}  // namespace vorne::testing
