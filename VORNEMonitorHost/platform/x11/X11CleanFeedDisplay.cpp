#include "platform/x11/X11CleanFeedDisplay.h"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/Dispatch.h"
#include "platform/TestDisplayProcess.h"

namespace vorne::x11 {
namespace {

// The sweeper runs while the host quits, after the stalled helper's escalation: a short
// watchdog and grace keep the whole close well inside the host's shutdown deadline.
constexpr double kSweeperWatchdogSeconds = 2.0;
constexpr double kSweeperGraceSeconds = 1.0;

class HelperDisplay final : public CleanFeedDisplayHandle {
 public:
  HelperDisplay(std::unique_ptr<TestDisplayProcess> process, TestDisplayProcess::Options options)
      : displayID_(process->displayID()),
        process_(std::move(process)),
        options_(std::move(options)) {}

  // The process handle's destructor ends the helper in the background.
  ~HelperDisplay() override = default;

  uint32_t displayID() const override { return displayID_; }

  void close(std::function<void()> completion) override {
    if (closed_.exchange(true)) {
      if (completion) completion();
      return;
    }
    // The helper removes the monitor before it exits, so its end is the display's end. A
    // helper that did not end cleanly (killed) left the monitor with the X server; a fresh
    // helper takes it over, and closing that one removes it.
    TestDisplayProcess::Options sweeping = options_;
    sweeping.watchdogSeconds = std::min(sweeping.watchdogSeconds, kSweeperWatchdogSeconds);
    sweeping.closeGraceSeconds = std::min(sweeping.closeGraceSeconds, kSweeperGraceSeconds);
    process_->close([completion = std::move(completion), options = sweeping](int status) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        if (completion) completion();
        return;
      }
      // Starting the sweeper blocks, which the queue that reaps helpers must not.
      processQueue("vorne.display.sweep").async([completion, options] {
        auto sweeper = TestDisplayProcess::start(options);
        if (!sweeper.process) {
          if (completion) completion();
          return;
        }
        sweeper.process->close([completion](int) {
          if (completion) completion();
        });
      });
    });
  }

 private:
  uint32_t displayID_;
  std::unique_ptr<TestDisplayProcess> process_;
  TestDisplayProcess::Options options_;
  std::atomic<bool> closed_{false};
};

class HelperDisplayService final : public CleanFeedDisplayService {
 public:
  HelperDisplayService(std::string xDisplay, std::string executable) {
    options_.executable = std::move(executable);
    if (!xDisplay.empty()) options_.extraEnvironment.push_back("DISPLAY=" + xDisplay);
  }

  StartResult start() override {
    auto started = TestDisplayProcess::start(options_);
    if (!started.process) return {nullptr, std::move(started.error.errorDescription)};
    return {std::make_unique<HelperDisplay>(std::move(started.process), options_), {}};
  }

 private:
  TestDisplayProcess::Options options_;
};

}  // namespace

std::shared_ptr<CleanFeedDisplayService> makeCleanFeedDisplayService(std::string xDisplay,
                                                                     std::string helperExecutable) {
  return std::make_shared<HelperDisplayService>(std::move(xDisplay), std::move(helperExecutable));
}

}  // namespace vorne::x11
