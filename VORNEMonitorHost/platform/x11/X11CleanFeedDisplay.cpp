#include "platform/x11/X11CleanFeedDisplay.h"

#include <atomic>
#include <utility>

#include "platform/TestDisplayProcess.h"

namespace vorne::x11 {
namespace {

class HelperDisplay final : public CleanFeedDisplayHandle {
 public:
  explicit HelperDisplay(std::unique_ptr<TestDisplayProcess> process)
      : displayID_(process->displayID()), process_(std::move(process)) {}

  // The process handle's destructor ends the helper in the background.
  ~HelperDisplay() override = default;

  uint32_t displayID() const override { return displayID_; }

  void close(std::function<void()> completion) override {
    if (closed_.exchange(true)) {
      if (completion) completion();
      return;
    }
    // The helper removes the monitor before it exits, so its end is the display's end.
    process_->close([completion = std::move(completion)](int) {
      if (completion) completion();
    });
  }

 private:
  uint32_t displayID_;
  std::unique_ptr<TestDisplayProcess> process_;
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
    return {std::make_unique<HelperDisplay>(std::move(started.process)), {}};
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
