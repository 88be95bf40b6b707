/*
 * Lets harness tests run on a simulated desktop with one 1920 × 1080 display. Opening a window
 * registers its application the first time a bundle identifier is seen and reuses that process id
 * afterwards. The platform handed to tests comes from the same desktop object that the window
 * methods change.
 */
#include <map>

#include "platform/sim/SimDesktop.h"
#include "tests/platform/DesktopHarness.h"

namespace vorne::testing {
namespace {

class SimHarness final : public DesktopHarness {
 public:
  SimHarness() { desktop_.addDisplay(Rect(0, 0, 1920, 1080), true, "screen"); }

  Platform platform() override { return platform_; }

  TestWindow openWindow(const std::string& title, Rect frame, uint32_t rgb,
                        const std::string& bundleIdentifier) override {
    auto [it, inserted] = pids_.try_emplace(bundleIdentifier, 0);
    if (inserted) it->second = desktop_.addApplication(bundleIdentifier, "app");
    const uint32_t id = desktop_.addWindow(it->second, title, frame);
    // Splits 0xRRGGBB into blue, green, red, in that order: 0xFF8000 is passed as 0, 128, 255.
    desktop_.setWindowPainter(id,
                              sim::solidPainter(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF));
    return {id, it->second};
  }
  void closeWindow(TestWindow window) override { desktop_.removeWindow(window.id); }
  void hideWindow(TestWindow window) override { desktop_.setWindowOnScreen(window.id, false); }
  void deliverPictures(const CaptureStreamRef& stream) override {
    if (auto sim = std::dynamic_pointer_cast<sim::SimStream>(stream)) sim->deliverEvery(0.01);
  }
  uint32_t missingWindowID() const override { return 999999; }

 private:
  sim::SimDesktop desktop_;
  // Initialised from desktop_, so it must stay declared after it.
  Platform platform_ = desktop_.platform();
  std::map<std::string, int32_t> pids_;
};

}  // namespace

std::unique_ptr<DesktopHarness> makeSimHarness() { return std::make_unique<SimHarness>(); }

}  // namespace vorne::testing
