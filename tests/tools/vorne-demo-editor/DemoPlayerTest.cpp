// The Jianying demo on Xvfb, found as the host finds a detached player: its application by
// the bundle rule, its window by the player rules, its picture by the player's detector.
#include <gtest/gtest.h>

#include "analysis/JianyingPictureFraming.h"
#include "analysis/JianyingPlayerWindow.h"
#include "editors/MonitorEditor.h"
#include "platform/x11/X11Platform.h"
#include "tests/tools/vorne-demo-editor/DemoHarness.h"

namespace vorne::testing {
namespace {

// Runs the demo editor once per case with other arguments and follows its window through the
// host's chain: window list, bundle rule, player rules, capture and picture detector. The line the
// demo prints is the reference throughout: its window number is used to look the window up and to
// check the chosen player window, and its rectangle is what the detector must match. Nothing runs
// when no test display is named.
WindowInfo infoOf(const WindowListEntry& entry) {
  return {entry.number, entry.ownerPID, entry.isOnScreen, entry.bounds};
}

TEST(DemoPlayer, IsTheDetachedPlayerOfJianyingAndItsPictureIsFound) {
  const std::string display = environmentOrEmpty("VORNE_TEST_XVFB_DISPLAY");
  if (display.empty())
    GTEST_SKIP() << "VORNE_TEST_XVFB_DISPLAY is not set (run inside scripts/with-test-env.sh)";
  Platform platform = x11::makeX11Platform(display);

  struct Case {
    const char* name;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {"landscape window, picture as high as the player area", {"jianying"}},
      {"tall window, picture as wide as the player area",
       {"jianying", "--size", "640x900", "--position", "20,20"}},
      {"portrait picture (pillarboxed by the player)", {"jianying", "--portrait"}},
      {"letterboxed film", {"jianying", "--aspect", "2.39"}},
      {"the other player title, smallest usable window",
       {"jianying", "--title", "JianyingPro", "--size", "220x205", "--position", "40,40"}},
  };
  for (const Case& c : cases) {
    // A failed ASSERT returns from the whole test, so the remaining cases do not run; the trace
    // adds the case name to the failure.
    SCOPED_TRACE(c.name);
    auto demo = DemoEditor::start(display, c.arguments);
    ASSERT_TRUE(demo);
    // Waiting for the printed line first means the content below is fetched after the editor has
    // reported its window, and gives the number to look up.
    const auto placed = demo->nextPicture();
    ASSERT_TRUE(placed) << "no picture line";

    auto content = fetchContent(*platform.screenCapture);
    ASSERT_TRUE(content);
    const auto window = windowWithID(*content, placed->window);
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->owningApplication);
    EXPECT_EQ(window->owningApplication->processID, demo->pid());
    EXPECT_TRUE(MonitorEditor(MonitorEditor::jianying)
                    .matches(window->owningApplication->bundleIdentifier));
    // The application must also be found by the bundle rule without going through a window.
    const auto apps = platform.windowServer->runningApplications();
    EXPECT_TRUE(std::any_of(apps.begin(), apps.end(), [&](const RunningApplication& app) {
      return app.processID == demo->pid() &&
             MonitorEditor(MonitorEditor::jianying).matches(app.bundleIdentifier);
    }));

    // A candidate the way the host model collects them: the process's windows.
    std::vector<PlayerWindowCandidate> candidates;
    for (const auto& w : content->windows) {
      if (w->owningApplication && w->owningApplication->processID == demo->pid())
        candidates.push_back({w->windowID, demo->pid(), w->title});
    }
    EXPECT_EQ(choosePlayerWindow(std::nullopt, candidates), placed->window);
    const auto entry = platform.windowServer->windowInfo(placed->window);
    ASSERT_TRUE(entry);
    EXPECT_TRUE(isUsablePlayerWindow(infoOf(*entry), placed->window, demo->pid()));

    const auto sample =
        capturePicture(platform, ContentFilter::desktopIndependentWindow(window), placed->width,
                       placed->height, CaptureBackground::opaqueBlack);
    ASSERT_TRUE(sample) << "no picture of the window";
    const PixelBuffer& buffer = *sample->pixelBuffer;
    // The content area is passed on in buffer pixels: a rectangle 320 wide with a scale factor of
    // 2 becomes 640. Without a factor the scale is 1; without a content rectangle the value stays
    // empty.
    std::optional<Rect> contentPixels;
    if (sample->contentRect) {
      const double scale = sample->scaleFactor.value_or(1);
      contentPixels =
          Rect(sample->contentRect->minX() * scale, sample->contentRect->minY() * scale,
               sample->contentRect->width() * scale, sample->contentRect->height() * scale);
    }
    // The result is in fractions of the buffer, which inPixels() turns back into pixels; each edge
    // may then differ from the printed rectangle by up to 2.
    const auto found = JianyingPictureFraming::guess(buffer, contentPixels, window->frame.size);
    ASSERT_TRUE(found) << "the player detector found no picture";
    // The buffer holds the window 1:1 (it was configured to the window's size).
    EXPECT_TRUE(sameEdges(inPixels(*found, buffer), placed->picture));
  }
}

}  // namespace
}  // namespace vorne::testing
