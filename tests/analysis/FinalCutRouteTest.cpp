/*
 * Checks how the window showing the Final Cut viewer is recognised and paired with a display, from
 * single predicates up to the final choice. Title and frame predicates come first, then the split
 * of displays into real and virtual ones, then resolve, which searches those groups in turn for
 * one window on one display. The last test picks a window from a list that also carries owners and
 * on-screen state. Rectangles are in points in one shared space with the displays side by side.
 * The tests share only a constant rectangle, so their order does not matter.
 */
#include <vector>

#include <gtest/gtest.h>

#include "analysis/FinalCutRoute.h"
#include "analysis/ViewerWindow.h"

using namespace vorne;
using FinalCutRoute::Display;
using FinalCutRoute::Window;

namespace {

// Starts at x = 1920, not at the origin, so a predicate that compared sizes but forgot the
// display's offset would fail here.
const Rect kSecond(1920, 0, 1920, 1080);

}  // namespace

// A window with the right title prefix may start up to 64 points below the display's top, while
// its other edges must be flush. Without a title the caller has to allow it, and then the window
// must cover the display almost exactly.
TEST(ViewerWindow, TitleAndGeometryDecide) {
  struct Case {
    const char* what;
    std::optional<std::string> title;
    bool allowsUntitled;
    Rect frame;
    bool viewer;
  };
  // The pairs of rows fix each limit from both sides: 64 points below the top passes and 65 does
  // not. A blank title counts as untitled, but "Viewer" is a title without the prefix and fails
  // even with an exact cover and untitled windows allowed. The 25-point gap that a titled window
  // may have is refused for an untitled one.
  const Case cases[] = {
      {"25 points below the top, bottom flush", "  Video: Project 1 ", false,
       Rect(1920, 25, 1920, 1055), true},
      {"65 points below the top", "  Video: Project 1 ", false, Rect(1920, 65, 1920, 1015), false},
      {"64 points below the top", "Video: Project 1", false, Rect(1920, 64, 1920, 1016), true},
      {"4 points narrower on the left", "Video: x", false, Rect(1924, 0, 1916, 1080), false},
      {"traditional Chinese, full-width colon", "視頻：项目", false, kSecond, true},
      {"simplified Chinese, ASCII colon", "视频:项目", false, kSecond, true},
      {"trailing newline and ideographic space", "\u3000VIDEO：a\n", false, kSecond, true},
      {"no prefix", "Viewer", true, kSecond, false},
      {"prefix later in the title", "My Video: x", false, kSecond, false},
      {"untitled, not allowed", std::nullopt, false, kSecond, false},
      {"untitled, allowed, exact cover", std::nullopt, true, Rect(1921, 1, 1918, 1078), true},
      {"blank title, allowed, exact cover", " \t", true, kSecond, true},
      {"untitled, allowed, 25 points short", std::nullopt, true, Rect(1920, 25, 1920, 1055), false},
      {"zero size", "Video: x", false, Rect(1920, 0, 0, 1080), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isFinalCutViewerWindow(c.title, c.allowsUntitled, c.frame, kSecond), c.viewer)
        << c.what;
  // An empty display rectangle never has a viewer, even when the title fits.
  EXPECT_FALSE(isFinalCutViewerWindow("Video: x", false, kSecond, Rect(0, 0, 0, 0)));
}

TEST(ViewerWindow, NormalisedTitleTrimsUnicodeSpaceAndLowerCases) {
  EXPECT_EQ(normalisedTitle(std::nullopt), "");
  // The trimmed set goes beyond ASCII: no-break space, line separator and ideographic space go as
  // well as CR and LF. The space inside the title stays.
  EXPECT_EQ(normalisedTitle("\u00a0\u2028 Video: Ab \r\n\u3000"), "video: ab");
  // A malformed byte stops the trimming instead of being cut into.
  EXPECT_EQ(normalisedTitle(std::string(" \xe3\x80 A")), "\xe3\x80 a");
}

// The comparison is not symmetric, so the order of arguments matters: an empty first rectangle
// never matches, whereas an empty second one can.
TEST(FramesMatch, EdgesWithinTwoPointsAndOnlyTheFirstSizeTested) {
  // All four edges are off by exactly 2 here, which is still a match; the next two lines move one
  // edge by 3.
  EXPECT_TRUE(framesMatch(Rect(2, -2, 1920, 1080), Rect(0, 0, 1920, 1080)));
  EXPECT_FALSE(framesMatch(Rect(3, 0, 1920, 1080), Rect(0, 0, 1920, 1080)));
  EXPECT_FALSE(framesMatch(Rect(0, 0, 1920, 1083), Rect(0, 0, 1920, 1080)));
  // Every edge is within 1 point, so only the empty size of the first rectangle makes this false.
  EXPECT_FALSE(framesMatch(Rect(0, 0, 0, 0), Rect(0, 0, 1, 1)));
  EXPECT_TRUE(framesMatch(Rect(0, 0, 1, 1), Rect(0, 0, 0, 0)));
}

// Group 0 holds the real displays and group 1 the virtual one. With a single real display group 0
// is left empty instead of being dropped, so the indices keep their meaning.
TEST(DisplayGroups, RealDisplaysOnlyWhenThereAreTwo) {
  const Display main{1, Rect(0, 0, 1440, 900), true, false};
  const Display external{2, kSecond, false, false};
  const Display vorne{3, Rect(3840, 0, 1920, 1080), false, true};
  auto groups = FinalCutRoute::displayGroups(std::vector{main, vorne});
  EXPECT_TRUE(groups[0].empty());
  EXPECT_EQ(groups[1], std::vector{vorne});
  // The virtual display is listed first to show that its flag, not its position, decides the
  // group.
  groups = FinalCutRoute::displayGroups(std::vector{vorne, main, external});
  EXPECT_EQ(groups[0], (std::vector{main, external}));
  EXPECT_EQ(groups[1], std::vector{vorne});
}

// Either two real displays or an existing virtual one is enough; a single real display is not.
TEST(NeedsVirtualDisplay, OnlyWithFewerThanTwoRealDisplaysAndNoVirtualOne) {
  const Display main{1, Rect(0, 0, 1440, 900), true, false};
  const Display external{2, kSecond, false, false};
  const Display vorne{3, Rect(3840, 0, 1920, 1080), false, true};
  EXPECT_TRUE(needsVirtualDisplay(std::vector<Display>{}));
  EXPECT_TRUE(needsVirtualDisplay(std::vector{main}));
  EXPECT_FALSE(needsVirtualDisplay(std::vector{main, vorne}));
  EXPECT_FALSE(needsVirtualDisplay(std::vector{main, external}));
}

// The order of search is real displays, then the virtual one. Finding no viewer in a group moves
// on to the next, but finding two ends the search without a route.
TEST(FinalCutRouteResolve, PrefersARealSecondDisplayThenTheVirtualOne) {
  const Display main{1, Rect(0, 0, 1920, 1080), true, false};
  const Display external{2, kSecond, false, false};
  const Rect vorneBounds(3840, 0, 1920, 1080);
  const Display vorne{3, vorneBounds, false, true};
  const Window onExternal{10, "Video: A", Rect(1920, 25, 1920, 1055)};
  const Window onVorne{11, "视频：A", vorneBounds};
  const Window untitledOnVorne{12, std::nullopt, vorneBounds};
  const Window otherOnExternal{13, "Video: B", kSecond};
  const Window untitledOnExternal{14, std::nullopt, kSecond};
  // Overlapping displays: the same window fits a primary and a non-primary one.
  const Display mirror{4, kSecond, true, false};

  using Route = FinalCutRoute::Route;
  struct Case {
    const char* what;
    std::vector<Window> windows;
    std::vector<Display> displays;
    std::optional<Route> route;
  };
  // Untitled windows count on the virtual display only: window 12 is accepted there, while window
  // 14 covers the external display just as exactly and is refused. With two viewers on real
  // displays the answer is nothing, although window 11 on the virtual display would be
  // unambiguous. In the overlap row the primary display is listed first, so it is the flag that
  // makes the external one win.
  const Case cases[] = {
      {"viewer on the external display",
       {onVorne, onExternal},
       {main, external, vorne},
       Route{10, external}},
      {"one real display: only the virtual one is searched",
       {onExternal, onVorne},
       {main, vorne},
       Route{11, vorne}},
      {"no viewer on the real displays", {onVorne}, {main, external, vorne}, Route{11, vorne}},
      {"untitled covers the virtual display",
       {untitledOnVorne},
       {main, external, vorne},
       Route{12, vorne}},
      {"untitled on a real display is not the viewer",
       {untitledOnExternal},
       {main, external},
       std::nullopt},
      {"two viewers on real displays, a third on the virtual one",
       {onExternal, otherOnExternal, onVorne},
       {main, external, vorne},
       std::nullopt},
      {"primary and non-primary overlap",
       {onExternal},
       {mirror, main, external},
       Route{10, external}},
      {"only on primary displays", {onExternal}, {main, mirror}, Route{10, mirror}},
      {"nothing anywhere", {}, {main, external, vorne}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FinalCutRoute::resolve(c.windows, c.displays), c.route) << c.what;
}

// A window must be on screen, belong to one of the owner processes and fit the display in the way
// its kind asks for. Two that qualify give null rather than a guess.
TEST(ChooseViewerWindow, SingleQualifyingOnScreenWindowOfTheOwners) {
  const Rect display(1920, 0, 1920, 1080);
  auto app = [](int32_t pid) {
    return std::make_shared<const ShareableApplication>(ShareableApplication{pid, "x", "x"});
  };
  const auto editor = app(500), other = app(600);
  auto window = [](uint32_t id, std::optional<std::string> title, Rect frame, bool onScreen,
                   ShareableApplicationRef owner) {
    return std::make_shared<const ShareableWindow>(
        ShareableWindow{id, std::move(title), frame, onScreen, std::move(owner)});
  };
  // Shifted by 1 point in x and y, which is inside the 2-point tolerance of a full cover.
  const auto feed = window(1, "Program", Rect(1921, 1, 1920, 1080), true, editor);
  const auto offScreen = window(2, "Program", display, false, editor);
  const auto otherApp = window(3, "Program", display, true, other);
  const auto noOwner = window(4, "Program", display, true, nullptr);
  const auto small = window(5, "Panel", Rect(1920, 0, 400, 300), true, editor);
  // 30 points below the top is fine for a titled Final Cut viewer but too much for a clean feed,
  // so the same window gives different answers by kind.
  const auto viewer = window(6, "Video: P", Rect(1920, 30, 1920, 1050), true, editor);
  const auto secondFeed = window(7, "", display, true, editor);
  const std::set<int32_t> owners{500};
  using K = ViewerKind;

  struct Case {
    const char* what;
    std::vector<ShareableWindowRef> windows;
    ViewerKind kind;
    std::optional<uint32_t> chosen;
  };
  // In the first row each extra entry breaks a condition: off screen, process 600, no owner, a
  // null reference, or too small. The clean feed goes by frame and not by title, so "Program" and
  // the empty title both qualify and together are ambiguous. For Final Cut the full-size "Program"
  // window drops out by its title.
  const Case cases[] = {
      {"clean feed", {offScreen, otherApp, noOwner, nullptr, small, feed}, K::cleanFeed, 1},
      {"two clean-feed windows", {feed, secondFeed}, K::cleanFeed, std::nullopt},
      {"viewer 30 points short is no clean feed", {viewer}, K::cleanFeed, std::nullopt},
      {"Final Cut viewer", {feed, viewer, small}, K::finalCutViewer, 6},
      {"nothing qualifies", {offScreen, small}, K::finalCutViewer, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto chosen = chooseViewerWindow(c.windows, owners, c.kind, false, display);
    EXPECT_EQ(chosen ? std::optional(chosen->windowID) : std::nullopt, c.chosen) << c.what;
  }
  // An untitled cover counts for Final Cut only when untitled windows are allowed.
  const std::vector<ShareableWindowRef> untitled{window(8, std::nullopt, display, true, editor)};
  // Only the flag differs between these two calls, and the window that is returned is the very
  // object from the list.
  EXPECT_EQ(chooseViewerWindow(untitled, owners, K::finalCutViewer, false, display), nullptr);
  EXPECT_EQ(chooseViewerWindow(untitled, owners, K::finalCutViewer, true, display), untitled[0]);
}
