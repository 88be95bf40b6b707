// The display modes of the demo editor on the Xorg dummy server, found as the host finds
// them once its clean-feed display exists: the application by the bundle rule, the Final
// Cut viewer by its route, the Resolve and Premiere output as the window that covers the
// clean feed, and each picture by its detector.
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "analysis/FinalCutPictureFraming.h"
#include "analysis/FinalCutRoute.h"
#include "analysis/PremierePictureFraming.h"
#include "analysis/ViewerWindow.h"
#include "editors/MonitorEditor.h"
#include "tests/support/XorgDesktop.h"
#include "tests/tools/vorne-demo-editor/DemoHarness.h"

namespace vorne::testing {
namespace {

// gtest builds a fresh fixture for each test, and an ASSERT that fails only returns from the test
// body. The clean feed and the monitors noted in addedMonitors_ are therefore still removed by the
// XorgDesktop destructor. Inheriting from it lets the tests use platform_, display_ and the
// helpers directly.
class DemoDisplay : public ::testing::Test, protected XorgDesktop {
 protected:
  // A skip raised here keeps the test body from running, so the tests can use platform_ and
  // service_ without asking whether open() filled them.
  void SetUp() override {
    if (!open())
      GTEST_SKIP() << "VORNE_TEST_XORG_DISPLAY is not set (run inside scripts/with-test-env.sh)";
  }

  // A window may have no owning application, hence the null check before the process is compared.
  static bool ownedBy(const ShareableWindowRef& w, int32_t pid) {
    return w->owningApplication && w->owningApplication->processID == pid;
  }
  // An ASSERT in a helper returns from the helper alone: when the application is missing, the
  // failure is recorded but the calling test goes on.
  void expectTheEditor(MonitorEditor editor, const ShareableContent& content, int32_t pid) {
    const auto app = std::find_if(content.applications.begin(), content.applications.end(),
                                  [&](const auto& a) { return a->processID == pid; });
    ASSERT_NE(app, content.applications.end());
    EXPECT_TRUE(editor.matches((*app)->bundleIdentifier))
        << (*app)->bundleIdentifier.value_or("no identifier");
  }
  // The clean-feed window: the single on-screen window of the editor covering the display.
  ShareableWindowRef cleanFeedWindow(const ShareableContent& content, int32_t pid, uint32_t id) {
    // The display is looked up in the same snapshot as the windows, so that both frames describe
    // one moment. A null result means that the snapshot lacks the display or that no window was
    // chosen.
    const auto display = displayWithID(content, id);
    if (!display) return nullptr;
    return chooseViewerWindow(content.windows, {pid}, ViewerKind::cleanFeed, true, display->frame);
  }
  // A capture of the clean feed showing only the editor's windows, as the host makes it.
  std::optional<CaptureSample> captureCleanFeed(const ShareableContent& content, int32_t pid,
                                                uint32_t id) {
    const auto display = displayWithID(content, id);
    const auto app = std::find_if(content.applications.begin(), content.applications.end(),
                                  [&](const auto& a) { return a->processID == pid; });
    if (!display || app == content.applications.end()) return std::nullopt;
    return capturePicture(platform_, ContentFilter::display(display, {*app}), 1920, 1080,
                          CaptureBackground::transparent);
  }
};

TEST_F(DemoDisplay, ResolveWaitsForTheCleanFeedAndFollowsIt) {
  auto demo = DemoEditor::start(display_, {"resolve"});
  ASSERT_TRUE(demo);
  // Taken before startCleanFeed(), so no picture may come. Every later call in this test follows a
  // clean feed and must yield one.
  EXPECT_FALSE(demo->nextPicture(0.8)) << "shown before the clean feed exists";
  {
    auto content = fetchContent(*platform_.screenCapture);
    ASSERT_TRUE(content);
    expectTheEditor(MonitorEditor::resolve, *content, demo->pid());
    // The application has to be listed while it shows nothing, since the host must recognise the
    // editor before its output opens. Windows that are not on screen are allowed here.
    EXPECT_TRUE(std::none_of(content->windows.begin(), content->windows.end(),
                             [&](auto& w) { return ownedBy(w, demo->pid()) && w->isOnScreen; }));
  }

  // One demo process lives through both rounds. The second shows that the editor opens its output
  // again after the display went, and not only at its first appearance.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first clean feed" : "the clean feed again");
    const uint32_t id = startCleanFeed();
    ASSERT_NE(id, 0u);
    const auto placed = demo->nextPicture();
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->picture, Rect(0, 0, 1920, 1080)) << "Resolve's output is the whole picture";
    auto content = fetchContent(*platform_.screenCapture);
    ASSERT_TRUE(content);
    const auto window = cleanFeedWindow(*content, demo->pid(), id);
    ASSERT_TRUE(window) << "no window of Resolve covers the clean feed";
    // Two independent answers must agree: the window the host's rule chose from the snapshot and
    // the one the demo itself reported.
    EXPECT_EQ(window->windowID, placed->window);

    const auto sample = captureCleanFeed(*content, demo->pid(), id);
    ASSERT_TRUE(sample);
    // The detector answers in fractions of the buffer, so 0, 0, 1, 1 is the whole 1920 × 1080
    // capture with no bars taken off.
    EXPECT_EQ(PremierePictureFraming::guess(*sample->pixelBuffer), Rect(0, 0, 1, 1))
        << "lit from edge to edge";

    closeCleanFeed();
    // closeCleanFeed() waits for the display to close, not for the editor, which is another
    // process and reacts in its own time. Each try therefore fetches new content, and a failed
    // fetch counts as not yet.
    EXPECT_TRUE(eventually([&] {
      auto now = fetchContent(*platform_.screenCapture);
      return now && std::none_of(now->windows.begin(), now->windows.end(),
                                 [&](auto& w) { return ownedBy(w, demo->pid()) && w->isOnScreen; });
    })) << "the output stays after its display went";
  }
}

TEST_F(DemoDisplay, PremierePillarboxIsFoundByItsDetector) {
  const uint32_t id = startCleanFeed();
  ASSERT_NE(id, 0u);
  // 4:3 on a 1920 × 1080 display gives a picture 1080 × 4 / 3 = 1440 wide, with a bar of 240 at
  // each side. The last case has no aspect option and guards the other direction: the detector
  // must not find bars in a picture that fills the display.
  const std::vector<std::vector<std::string>> cases = {
      {"premiere", "--portrait"}, {"premiere", "--aspect", "4:3"}, {"premiere"}};
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.back());
    // The demo belongs to the loop body, so its object is gone before the next case starts, while
    // the clean feed stays up for all of them.
    auto demo = DemoEditor::start(display_, arguments);
    ASSERT_TRUE(demo);
    const auto placed = demo->nextPicture();
    ASSERT_TRUE(placed);
    auto content = fetchContent(*platform_.screenCapture);
    ASSERT_TRUE(content);
    expectTheEditor(MonitorEditor::premiere, *content, demo->pid());
    const auto window = cleanFeedWindow(*content, demo->pid(), id);
    ASSERT_TRUE(window) << "no window of Premiere Pro covers the clean feed";
    EXPECT_EQ(window->windowID, placed->window);

    const auto sample = captureCleanFeed(*content, demo->pid(), id);
    ASSERT_TRUE(sample);
    const auto found = PremierePictureFraming::guess(*sample->pixelBuffer);
    ASSERT_TRUE(found) << "the Premiere detector found no picture";
    // The found fractions are first scaled to the pixels of the captured buffer, because the demo
    // reports its picture in pixels.
    EXPECT_TRUE(sameEdges(inPixels(*found, *sample->pixelBuffer), placed->picture));
  }
}

TEST_F(DemoDisplay, FinalCutViewerIsRoutedToTheCleanFeedAndItsPictureIsFound) {
  auto demo = DemoEditor::start(display_, {"finalcut"});
  ASSERT_TRUE(demo);
  const auto before = displays();
  // A second real monitor would give the viewer a place at once, and the two expectations below
  // would fail for a reason that has nothing to do with the editor.
  ASSERT_EQ(std::count_if(before.begin(), before.end(), [](auto& d) { return !d.isVORNE; }), 1)
      << "this case expects the dummy server's single monitor";
  EXPECT_TRUE(needsVirtualDisplay(before));
  EXPECT_FALSE(demo->nextPicture(0.8)) << "a viewer without a second display";

  const uint32_t id = startCleanFeed();
  ASSERT_NE(id, 0u);
  const auto placed = demo->nextPicture();
  ASSERT_TRUE(placed);
  auto content = fetchContent(*platform_.screenCapture);
  ASSERT_TRUE(content);
  expectTheEditor(MonitorEditor::finalCut, *content, demo->pid());

  // The route gets the on-screen windows of the demo process alone, so that windows of other
  // clients on the server cannot be taken for the viewer.
  std::vector<FinalCutRoute::Window> windows;
  for (const auto& w : content->windows) {
    if (ownedBy(w, demo->pid()) && w->isOnScreen)
      windows.push_back({w->windowID, w->title, w->frame});
  }
  // The displays are listed again here, because `before` was taken when the clean feed did not
  // exist yet.
  const auto route = FinalCutRoute::resolve(windows, displays());
  ASSERT_TRUE(route) << "no viewer route";
  EXPECT_EQ(route->window, placed->window);
  EXPECT_EQ(route->display.id, id);
  EXPECT_TRUE(route->display.isVORNE);

  const auto window = windowWithID(*content, placed->window);
  ASSERT_TRUE(window);
  // Unlike the clean-feed capture, this one takes the window by itself and at the size the demo
  // reported, so the picture's edges are relative to the window wherever its display lies.
  const auto sample = capturePicture(platform_, ContentFilter::desktopIndependentWindow(window),
                                     placed->width, placed->height, CaptureBackground::opaqueBlack);
  ASSERT_TRUE(sample);
  const auto found = FinalCutPictureFraming::guess(*sample->pixelBuffer, window->frame.height());
  ASSERT_TRUE(found) << "the Final Cut detector found no picture";
  EXPECT_TRUE(sameEdges(inPixels(*found, *sample->pixelBuffer), placed->picture));
}

TEST_F(DemoDisplay, FinalCutViewerPrefersARealSecondMonitorAndLeavesWithIt) {
  // The process id in the name keeps runs that share a server from touching each other's monitor.
  const std::string name = "VORNE-DEMO-" + std::to_string(::getpid());
  // 800 pixels (200 mm) by 600 pixels (150 mm) at x 100, y 200, tied to no output. The route below
  // must return the same numbers as its bounds. No clean feed is started in this test, so this
  // monitor is the only second display.
  ASSERT_TRUE(xrandr({"--setmonitor", name, "800/200x600/150+100+200", "none"}));
  // Noted at once, so that the destructor deletes the monitor if an assertion below ends the test
  // early.
  addedMonitors_.push_back(name);
  // 4:3, so that one viewer ratio alone fits this 800 × 600 monitor.
  auto demo = DemoEditor::start(display_, {"finalcut", "--aspect", "4:3"});
  ASSERT_TRUE(demo);
  const auto placed = demo->nextPicture();
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->width, 800);
  EXPECT_EQ(placed->height, 600);

  auto content = fetchContent(*platform_.screenCapture);
  ASSERT_TRUE(content);
  std::vector<FinalCutRoute::Window> windows;
  for (const auto& w : content->windows) {
    if (ownedBy(w, demo->pid()) && w->isOnScreen)
      windows.push_back({w->windowID, w->title, w->frame});
  }
  const auto list = displays();
  EXPECT_FALSE(needsVirtualDisplay(list));
  const auto route = FinalCutRoute::resolve(windows, list);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->window, placed->window);
  EXPECT_EQ(route->display.bounds, Rect(100, 200, 800, 600));
  EXPECT_FALSE(route->display.isVORNE);

  const auto window = windowWithID(*content, placed->window);
  ASSERT_TRUE(window);
  const auto sample = capturePicture(platform_, ContentFilter::desktopIndependentWindow(window),
                                     800, 600, CaptureBackground::opaqueBlack);
  ASSERT_TRUE(sample);
  const auto found = FinalCutPictureFraming::guess(*sample->pixelBuffer, window->frame.height());
  ASSERT_TRUE(found) << "the Final Cut detector found no picture";
  // Between the viewer's two 30-pixel bands 600 rows leave 540, and 4:3 makes that 720 wide, so
  // the picture has black at its sides as well for the detector to leave out.
  EXPECT_TRUE(sameEdges(inPixels(*found, *sample->pixelBuffer), placed->picture));

  ASSERT_TRUE(xrandr({"--delmonitor", name}));
  // Cleared only after the deletion succeeded. If xrandr fails, the name stays in the list and the
  // destructor tries once more.
  addedMonitors_.clear();
  EXPECT_TRUE(eventually([&] {
    auto now = fetchContent(*platform_.screenCapture);
    return now && std::none_of(now->windows.begin(), now->windows.end(),
                               [&](auto& w) { return ownedBy(w, demo->pid()) && w->isOnScreen; });
  })) << "the viewer stays after its monitor went";
}

}  // namespace
}  // namespace vorne::testing
