// The external viewers on a real X server: demo editors on the Xorg dummy server and the
// host's clean-feed display, captured by a real Capture, their outputs withdrawn, covered
// and brought back from outside.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "platform/Diagnostics.h"
#include "tests/capture/ExternalViewerX11Harness.h"

namespace vorne::testing {
namespace {

class ExternalViewerX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop.open())
      GTEST_SKIP() << "VORNE_TEST_XORG_DISPLAY is not set (run inside scripts/with-test-env.sh)";
    for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/xprop", "/usr/bin/xrandr"})
      ASSERT_EQ(::access(tool, X_OK), 0) << tool << " is missing (scripts/deps/capture.txt)";
  }

  // The confirmed crop in pixels of the captured surface.
  static Rect cropInPixels(const Rect& crop, int width, int height) {
    return Rect(crop.minX() * width, crop.minY() * height, crop.width() * width,
                crop.height() * height);
  }

  XorgViewerDesktop desktop;
};

TEST_F(ExternalViewerX11, ResolveOutputWithdrawnPausesAndRestoredResumes) {
  const uint32_t cleanFeed = desktop.startCleanFeed();
  ASSERT_NE(cleanFeed, 0u);
  auto resolve = DemoEditor::start(desktop.display(), {"resolve"});
  ASSERT_TRUE(resolve);
  const auto placed = resolve->nextPicture();
  ASSERT_TRUE(placed);
  const auto source = desktop.cleanFeedSource(MonitorEditor::resolve, cleanFeed, resolve->pid());
  ASSERT_TRUE(source);
  LiveCapture capture(desktop.platform());
  ASSERT_EQ(capture.start(*source), std::nullopt);
  ASSERT_TRUE(capture.waitFor([&] { return capture.frameAvailable_ == 1; }));
  EXPECT_TRUE(capture.state().hasCleanFeedWindow);

  // Another application's window over the output is not part of the capture: no pause.
  {
    auto cover = DemoEditor::start(desktop.display(), {"finalcut", "--monitor", kCleanFeedName});
    ASSERT_TRUE(cover);
    ASSERT_TRUE(cover->nextPicture());
    EXPECT_FALSE(capture.waitFor([&] { return !capture.paused_.empty(); }, 1.5));
  }

  // Withdrawn: nothing of Resolve on the display, every pixel transparent.
  ASSERT_TRUE(desktop.xdotool({"windowunmap", std::to_string(placed->window)}));
  ASSERT_TRUE(capture.waitForPaused({true}));
  // It stays paused through the switch to its window and back: the switch has been made
  // once the way back is timed, and the way back taken once that time is cleared.
  EXPECT_TRUE(eventually([&] { return capture.state().restoreDisplayAt.has_value(); }));
  EXPECT_TRUE(eventually([&] { return !capture.state().restoreDisplayAt.has_value(); }));
  EXPECT_TRUE(capture.state().recoveryAttempted);
  EXPECT_TRUE(capture.state().sourcePaused);
  EXPECT_TRUE(capture.read([&] { return capture.paused_ == std::vector<bool>{true}; }));
  ASSERT_TRUE(desktop.xdotool({"windowmap", std::to_string(placed->window)}));
  EXPECT_TRUE(capture.waitForPaused({true, false}));
  EXPECT_TRUE(capture.read([&] { return capture.errors_.empty(); }));
}

TEST_F(ExternalViewerX11, PremiereOutputIsFramedPausesWhenWithdrawnAndResumes) {
  const uint32_t cleanFeed = desktop.startCleanFeed();
  ASSERT_NE(cleanFeed, 0u);
  auto premiere = DemoEditor::start(desktop.display(), {"premiere", "--portrait"});
  ASSERT_TRUE(premiere);
  const auto placed = premiere->nextPicture();
  ASSERT_TRUE(placed);
  const auto source = desktop.cleanFeedSource(MonitorEditor::premiere, cleanFeed, premiere->pid());
  ASSERT_TRUE(source);
  LiveCapture capture(desktop.platform());
  ASSERT_EQ(capture.start(*source), std::nullopt);
  ASSERT_TRUE(capture.waitFor([&] { return !capture.framings_.empty(); }));
  {
    auto lock = capture.lock();
    EXPECT_TRUE(sameEdges(cropInPixels(capture.framings_[0], placed->width, placed->height),
                          placed->picture));
  }

  ASSERT_TRUE(desktop.xdotool({"windowunmap", std::to_string(placed->window)}));
  ASSERT_TRUE(capture.waitForPaused({true}));
  ASSERT_TRUE(desktop.xdotool({"windowmap", std::to_string(placed->window)}));
  EXPECT_TRUE(capture.waitForPaused({true, false}));
}

TEST_F(ExternalViewerX11, FinalCutViewerLeavingItsMonitorPausesAndIsFoundAgain) {
  DiagnosticCapture diagnostics;
  const std::string monitor = "VORNE-VIEWER-" + std::to_string(::getpid());
  ASSERT_TRUE(desktop.addMonitor(monitor, "800/200x600/150+100+200"));
  auto finalCut = DemoEditor::start(desktop.display(), {"finalcut", "--aspect", "4:3"});
  ASSERT_TRUE(finalCut);
  const auto placed = finalCut->nextPicture();
  ASSERT_TRUE(placed);
  const auto source = desktop.finalCutSource(finalCut->pid());
  ASSERT_TRUE(source);
  LiveCapture capture(desktop.platform());
  ASSERT_EQ(capture.start(*source), std::nullopt);
  ASSERT_TRUE(capture.waitFor([&] { return !capture.framings_.empty(); }));
  {
    auto lock = capture.lock();
    EXPECT_TRUE(sameEdges(cropInPixels(capture.framings_[0], 800, 600), placed->picture));
  }

  // The monitor goes, and the viewer with it: paused. It comes back when the monitor does.
  ASSERT_TRUE(desktop.removeMonitor(monitor));
  ASSERT_TRUE(capture.waitForPaused({true}));
  ASSERT_TRUE(desktop.addMonitor(monitor, "800/200x600/150+100+200"));
  EXPECT_TRUE(capture.waitForPaused({true, false}));

  // Closed for good and opened again as another window of Final Cut Pro on the same
  // monitor: the search finds the new window and the capture switches to it.
  ASSERT_TRUE(desktop.xdotool({"windowunmap", std::to_string(placed->window)}));
  ASSERT_TRUE(capture.waitForPaused({true, false, true}));
  auto reopened = DemoEditor::start(desktop.display(), {"finalcut", "--aspect", "4:3"});
  ASSERT_TRUE(reopened);
  const auto again = reopened->nextPicture();
  ASSERT_TRUE(again);
  ASSERT_TRUE(desktop.setWindowPID(again->window, finalCut->pid()));
  EXPECT_TRUE(capture.waitForPaused({true, false, true, false}));
  const std::string recovered =
      "VORNE_EXTERNAL_VIEWER_RECOVER editor=finalCut window=" + std::to_string(again->window);
  const auto lines = diagnostics.linesTagged("VORNE_EXTERNAL_VIEWER_RECOVER");
  EXPECT_NE(std::find(lines.begin(), lines.end(), recovered), lines.end());
  EXPECT_TRUE(capture.read([&] { return capture.errors_.empty(); }));
}

// Framing time from capture start to the first confirmed rectangle (Resolve: to the first
// accepted picture, its framing being the whole surface). A measurement, not a check:
//   bash scripts/with-test-env.sh build/release/tests/capture/capture_external_viewer_x11_test
//     --gtest_also_run_disabled_tests --gtest_filter='*FramingTime*'
TEST_F(ExternalViewerX11, DISABLED_FramingTime) {
  const uint32_t cleanFeed = desktop.startCleanFeed();
  ASSERT_NE(cleanFeed, 0u);
  struct Editor {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Editor editors[] = {{"finalCut", {"finalcut"}},
                            {"premiere", {"premiere", "--portrait"}},
                            {"resolve", {"resolve"}}};
  for (const Editor& editor : editors) {
    auto demo = DemoEditor::start(desktop.display(), editor.arguments);
    ASSERT_TRUE(demo);
    ASSERT_TRUE(demo->nextPicture());
    std::vector<double> times;
    for (int run = 0; run < 10; ++run) {
      std::optional<MonitorSource> source;
      if (std::string(editor.name) == "finalCut")
        source = desktop.finalCutSource(demo->pid());
      else
        source =
            desktop.cleanFeedSource(std::string(editor.name) == "premiere" ? MonitorEditor::premiere
                                                                           : MonitorEditor::resolve,
                                    cleanFeed, demo->pid());
      ASSERT_TRUE(source);
      LiveCapture capture(desktop.platform());
      ASSERT_EQ(capture.start(*source), std::nullopt);
      const bool framed = std::string(editor.name) != "resolve";
      ASSERT_TRUE(capture.waitFor(
          [&] { return framed ? capture.firstFramingAt_ > 0 : capture.firstPictureAt_ > 0; }));
      auto lock = capture.lock();
      times.push_back((framed ? capture.firstFramingAt_ : capture.firstPictureAt_) -
                      capture.startedAt_);
    }
    std::sort(times.begin(), times.end());
    std::printf("framing %s: median %.0f ms, min %.0f ms, max %.0f ms (10 runs)\n", editor.name,
                (times[4] + times[5]) / 2 * 1000, times.front() * 1000, times.back() * 1000);
  }
}

}  // namespace
}  // namespace vorne::testing
