/*
 * Checks the arithmetic that adds a 1920x1080 monitor to an X screen, with plain numbers and no
 * server. Each row gives the existing monitors, the current screen and the largest allowed size,
 * and expects a whole plan (monitor area, screen size, whether the screen must grow) or no plan at
 * all.
 */
#include <gtest/gtest.h>

#include "platform/x11/CleanFeedLayout.h"

using namespace vorne;

TEST(CleanFeedLayout, PlacesTheMonitorRightOfTheOthersAndGrowsTheScreenOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::vector<MonitorArea> existing;
    ScreenSize current;
    // The limits are inclusive: 1920 + 1920 = 3840 fits a maximum of 3840 and fails at 3839.
    int maxWidth, maxHeight;
    std::optional<CleanFeedPlan> expected;
  };
  // Millimetres grow in proportion to pixels to keep the density: 508 * 3840 / 1920 = 1016.
  // Without a known size, 96 dpi gives the same: 3840 * 25.4 / 96 = 1016.
  const ScreenSize fullHD{1920, 1080, 508, 286};
  const Case cases[] = {
      {"one monitor, screen grows to the right",
       {{0, 0, 1920, 1080}},
       fullHD,
       32767,
       32767,
       CleanFeedPlan{{1920, 0, 1920, 1080}, {3840, 1080, 1016, 286}, true}},
      {"rightmost edge counts, not the last monitor",
       {{2560, 0, 1280, 1024}, {0, 0, 2560, 1440}},
       {3840, 1440, 1016, 381},
       8192,
       8192,
       CleanFeedPlan{{3840, 0, 1920, 1080}, {5760, 1440, 1524, 381}, true}},
      {"a short screen grows in height too",
       {{0, 0, 1280, 720}},
       {1280, 720, 339, 190},
       8192,
       8192,
       CleanFeedPlan{{1280, 0, 1920, 1080}, {3200, 1080, 848, 285}, true}},
      {"room already there: the screen stays",
       {{0, 0, 1920, 1080}},
       {4000, 1200, 1058, 318},
       8192,
       8192,
       CleanFeedPlan{{1920, 0, 1920, 1080}, {4000, 1200, 1058, 318}, false}},
      {"no monitors: at the origin",
       {},
       {640, 480, 0, 0},
       8192,
       8192,
       CleanFeedPlan{{0, 0, 1920, 1080}, {1920, 1080, 508, 286}, true}},
      {"no millimetres: 96 dpi",
       {{0, 0, 1920, 1080}},
       {1920, 1080, 0, 0},
       32767,
       32767,
       CleanFeedPlan{{1920, 0, 1920, 1080}, {3840, 1080, 1016, 286}, true}},
      {"exactly the maximum fits",
       {{0, 0, 1920, 1080}},
       fullHD,
       3840,
       1080,
       CleanFeedPlan{{1920, 0, 1920, 1080}, {3840, 1080, 1016, 286}, true}},
      {"one pixel too narrow", {{0, 0, 1920, 1080}}, fullHD, 3839, 4096, std::nullopt},
      {"too low for 1080 lines", {{0, 0, 1280, 720}}, {1280, 720, 0, 0}, 8192, 1079, std::nullopt},
      {"a fixed-size screen (Xvfb)", {{0, 0, 1920, 1080}}, fullHD, 1920, 1080, std::nullopt},
  };
  for (const Case& c : cases) {
    // Comparing whole optionals also catches a plan where none is possible.
    EXPECT_EQ(planCleanFeed(c.existing, c.current, c.maxWidth, c.maxHeight), c.expected) << c.name;
  }
}
