/*
 * Pins down how the player window is picked, judged usable, described and timed while it is
 * unusable. A previous binding wins while it is still among the candidates; otherwise exactly one
 * candidate must have a player title. Only the presence tracker carries state from call to call,
 * so its steps have to stay in time order.
 */
#include <vector>

#include <gtest/gtest.h>

#include "analysis/JianyingPlayerWindow.h"
#include "analysis/JianyingWindowPresence.h"
#include "analysis/WindowInfo.h"

using namespace vorne;

TEST(PlayerTitle, OnlyTheTwoWordsInAnyCaseWithoutTrimming) {
  struct Case {
    const char* title;
    bool player;
  };
  // The near misses rule out looser matches: " player" a trimmed one, "player 2" and "players" a
  // prefix one.
  const Case cases[] = {
      {"player", true},      {"Player", true},   {"PLAYER", true},    {"JianyingPro", true},
      {"jianyingpro", true}, {" player", false}, {"player 2", false}, {"剪映", false},
      {"", false},           {"players", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPlayerTitle(c.title), c.player) << c.title;
}

TEST(ChoosePlayerWindow, PreviousBindingStandsWhateverItsTitle) {
  const std::vector<PlayerWindowCandidate> candidates = {{7, 100, "剪映"}, {9, 100, "player"}};
  EXPECT_EQ(choosePlayerWindow(PlayerBinding{7, 100}, candidates), 7u);
  // Same window number but another process: a different window.
  EXPECT_EQ(choosePlayerWindow(PlayerBinding{7, 101}, candidates), 9u);
  EXPECT_EQ(choosePlayerWindow(std::nullopt, candidates), 9u);
}

TEST(ChoosePlayerWindow, NoneOrSeveralPlayerTitlesGiveNothing) {
  const std::vector<PlayerWindowCandidate> two = {{1, 5, "player"}, {2, 5, "JianyingPro"}};
  EXPECT_EQ(choosePlayerWindow(std::nullopt, two), std::nullopt);
  const std::vector<PlayerWindowCandidate> untitled = {{1, 5, std::nullopt}, {2, 5, "剪映"}};
  EXPECT_EQ(choosePlayerWindow(std::nullopt, untitled), std::nullopt);
  // Window 3 is not among the candidates, so the choice falls back to titles, and neither of these
  // fits.
  EXPECT_EQ(choosePlayerWindow(PlayerBinding{3, 5}, untitled), std::nullopt);
}

TEST(ChoosePlayerWindow, CaptureFormComparesTheWindowNumberAlone) {
  const std::vector<CapturePlayerCandidate> candidates = {{7, "剪映"}, {9, "player"}};
  EXPECT_EQ(choosePlayerWindow(std::optional<uint32_t>(7), candidates), 7u);
  // Number 8 has gone, so the title decides and 9 is chosen.
  EXPECT_EQ(choosePlayerWindow(std::optional<uint32_t>(8), candidates), 9u);
  const std::vector<CapturePlayerCandidate> two = {{7, "player"}, {9, "Player"}};
  EXPECT_EQ(choosePlayerWindow(std::optional<uint32_t>(), two), std::nullopt);
}

TEST(UsablePlayerWindow, EveryFieldMustBePresentAndRight) {
  // 220 by 180 is accepted, while the rows below with 219 or 179 are refused, so both minimums are
  // inclusive.
  const WindowInfo good{7, 100, true, Rect(10, 20, 220, 180)};
  EXPECT_TRUE(isUsablePlayerWindow(good, 7, 100));

  struct Case {
    const char* what;
    std::optional<WindowInfo> info;
  };
  // Changes one field of a copy of the good window, so that a row can fail for that field alone.
  auto with = [&](auto change) {
    WindowInfo info = good;
    change(info);
    return info;
  };
  // The NaN row matters because comparisons with NaN are false: a check that only refused width <
  // 220 would let it through.
  const Case cases[] = {
      {"absent", std::nullopt},
      {"other number", with([](WindowInfo& i) { i.number = 8; })},
      {"no number", with([](WindowInfo& i) { i.number.reset(); })},
      {"other pid", with([](WindowInfo& i) { i.ownerPID = 101; })},
      {"no pid", with([](WindowInfo& i) { i.ownerPID.reset(); })},
      {"off screen", with([](WindowInfo& i) { i.isOnScreen = false; })},
      {"on-screen unknown", with([](WindowInfo& i) { i.isOnScreen.reset(); })},
      {"no bounds", with([](WindowInfo& i) { i.bounds.reset(); })},
      {"219 wide", with([](WindowInfo& i) { i.bounds = Rect(0, 0, 219, 400); })},
      {"179 high", with([](WindowInfo& i) { i.bounds = Rect(0, 0, 400, 179); })},
      {"NaN bounds", with([](WindowInfo& i) { i.bounds = Rect(0, 0, 0.0 / 0.0, 400); })},
  };
  for (const Case& c : cases) EXPECT_FALSE(isUsablePlayerWindow(c.info, 7, 100)) << c.what;
}

TEST(WindowBounds, NothingWithoutReadableBounds) {
  EXPECT_EQ(windowBounds(std::nullopt), std::nullopt);
  EXPECT_EQ(windowBounds(WindowInfo{7, 1, true, std::nullopt}), std::nullopt);
  // Bounds are returned even when the number, process and on-screen state are all unknown.
  EXPECT_EQ(windowBounds(WindowInfo{std::nullopt, std::nullopt, std::nullopt, Rect(1, 2, 3, 4)}),
            Rect(1, 2, 3, 4));
}

TEST(WindowInfoDescription, NamesEveryFieldAndMarksMissingOnes) {
  EXPECT_EQ(describe(std::nullopt), "none");
  EXPECT_EQ(describe(WindowInfo{7, 100, true, Rect(0, 0, 640, 360)}),
            "number=7 pid=100 onscreen=true bounds=0,0,640,360");
  EXPECT_EQ(describe(WindowInfo{}), "number=- pid=- onscreen=- bounds=-");
}

TEST(JianyingWindowPresence, ReportsAnUnusableRunOfAtLeastSixTenths) {
  JianyingWindowPresence presence;
  struct Step {
    bool usable;
    double now;
    bool expected;
  };
  // The first run starts at 10.0 and is reported at 10.6; the usable step at 10.7 ends it, so the
  // next one counts from 11.0. In doubles 10.6 - 10.0 comes out just below 0.6, so testing the
  // plain difference against 0.6 would miss that step.
  const Step timeline[] = {
      {false, 10.0, false}, {false, 10.5, false}, {false, 10.6, true}, {true, 10.7, false},
      {false, 11.0, false}, {false, 11.5, false}, {false, 11.6, true}, {false, 12.0, true},
  };
  for (const Step& step : timeline)
    EXPECT_EQ(presence.track(step.usable, step.now), step.expected) << "t=" << step.now;
  // Still the start of the second run: later unusable steps do not move it, and one usable step
  // clears it.
  EXPECT_EQ(presence.unavailableSince, 11.0);
  presence.track(true, 12.1);
  EXPECT_EQ(presence.unavailableSince, std::nullopt);
}
