/*
 * Checks how X windows that ask for our output's area are found and moved there. The tree from
 * sway gives the Xwayland views and the output each is on, and a window's size hints give the area
 * it asked for. The planner joins the two and returns commands, along with the set of windows
 * already placed. That set goes into the next call, so a window is not moved again after the user
 * has taken it elsewhere. The functions take text and plain values, so neither sway nor an X
 * server has to run.
 */
#include <gtest/gtest.h>

#include "platform/wayland/sway/SwayPlacement.h"

namespace vorne::wayland::sway {
namespace {

TEST(SwayPlacement, ReadsXwaylandViewsWithTheirOutput) {
  // Trimmed from sway 1.7's get_tree: a native Wayland view (no window), an Xwayland view
  // tiled on HEADLESS-1, a floating one on HEADLESS-2 and the scratchpad's.
  const std::string tree = R"({"id": 1, "type": "root", "nodes": [
    {"id": 2, "type": "output", "name": "__i3", "nodes": [
      {"id": 3, "type": "workspace", "name": "__i3_scratch", "floating_nodes": [
        {"id": 40, "type": "floating_con", "shell": "xwayland", "window": 777, "pid": 9}]}]},
    {"id": 4, "type": "output", "name": "HEADLESS-1", "nodes": [
      {"id": 5, "type": "workspace", "name": "1", "nodes": [
        {"id": 6, "type": "con", "shell": "xdg_shell", "window": null, "pid": 11},
        {"id": 7, "type": "con", "nodes": [
          {"id": 8, "type": "con", "shell": "xwayland", "window": 4194304, "pid": 12,
           "fullscreen_mode": 1}]}]}]},
    {"id": 9, "type": "output", "name": "HEADLESS-2", "nodes": [
      {"id": 10, "type": "workspace", "name": "2", "floating_nodes": [
        {"id": 12, "type": "floating_con", "shell": "xwayland", "window": 6291457,
         "fullscreen_mode": 0}]}]}]})";
  // Fields are container id, X window, pid, output name and full-screen mode, in the order the
  // tree is walked. Tiled and floating children are both followed, and the output name comes from
  // the enclosing output node, however deep the view lies. Container 6 has a null window and is
  // left out. A missing pid or full-screen mode reads as 0, as for containers 12 and 40.
  EXPECT_EQ(parseXwaylandViews(tree), (std::vector<XwaylandView>{
                                          {40, 777, 9, "__i3", 0},
                                          {8, 4194304, 12, "HEADLESS-1", 1},
                                          {12, 6291457, 0, "HEADLESS-2", 0},
                                      }));
  // An array is valid JSON but not a tree, so it gives nothing, just as broken text does; an empty
  // list would mean a tree without X windows.
  EXPECT_EQ(parseXwaylandViews("[]"), std::nullopt);
  EXPECT_EQ(parseXwaylandViews("{"), std::nullopt);
}

TEST(SwayPlacement, ReadsThePositionTheWindowAsked) {
  // Flag bits of the X size hints: 1 and 4 say that a position was given, by the user or by the
  // program, and 2 and 8 say the same of a size.
  constexpr uint32_t us = 1 | 2, program = 4 | 8, positionOnly = 4;
  struct Case {
    const char* what;
    std::vector<uint32_t> hints;
    std::optional<OutputArea> area;
  };
  // The hints hold flags, x, y, width and height, and a value counts only if its flag is set: with
  // the position flag alone, the 99s are ignored and the size becomes 0. Coordinates are signed,
  // so 4294965376 is read back as -1920. Without a position flag there is no area, even if a size
  // is given.
  const Case cases[] = {
      {"user position and size", {us, 1920, 0, 1920, 1080}, OutputArea{1920, 0, 1920, 1080}},
      {"program position and size",
       {program, 1280, 0, 1920, 1080},
       OutputArea{1280, 0, 1920, 1080}},
      {"position alone", {positionOnly, 2000, 30, 99, 99}, OutputArea{2000, 30, 0, 0}},
      {"negative position", {us, uint32_t(-1920), 0, 1920, 1080}, OutputArea{-1920, 0, 1920, 1080}},
      {"size alone says nothing about where", {2 | 8, 1920, 0, 1920, 1080}, std::nullopt},
      {"no flags", {0, 1920, 0, 1920, 1080}, std::nullopt},
      {"too short", {us, 1920}, std::nullopt},
      {"absent", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(requestedArea(c.hints), c.area) << c.what;
}

TEST(SwayPlacement, MovesOnlyWindowsThatAskForTheArea) {
  // Our output's place in the layout: x runs from 1920 up to but not including 3840, and y from 0
  // up to but not including 1080.
  const OutputArea area{1920, 0, 1920, 1080};
  const OutputArea onArea{1920, 0, 1920, 1080};
  const OutputArea onUser{0, 0, 1920, 1080};
  struct Case {
    const char* what;
    XwaylandView view;
    // Whether the window asked for full screen, and the area it asked for, if any. This is
    // separate from the view, which says what sway made of it.
    WindowRequest request;
    std::optional<std::string> command;  // nothing: left alone
  };
  // A window that asked for full screen is judged by the centre of its area: 2000 + 640 = 2640
  // lies inside, 500 + 960 = 1460 is left of 1920, and 3840 is just outside. One that did not ask
  // must match the area exactly in place and size, so 1921 already fails. The command names
  // container, window and pid together, and sway acts only where all of them match. The move is
  // left out when the view is already on our output.
  const Case cases[] = {
      {"full screen on the area, landed on the user's output",
       {8, 4194304, 12, "HEADLESS-1", 1},
       {true, onArea},
       "[con_id=8 id=4194304 pid=12] move container to output \"HEADLESS-2\", fullscreen enable"},
      {"tiled on the user's output",
       {8, 4194304, 12, "HEADLESS-1", 0},
       {true, onArea},
       "[con_id=8 id=4194304 pid=12] move container to output \"HEADLESS-2\", fullscreen enable"},
      {"already on the output but not full screen",
       {8, 4194304, 12, "HEADLESS-2", 0},
       {true, onArea},
       "[con_id=8 id=4194304 pid=12] fullscreen enable"},
      {"no pid known: container and window id name it",
       {8, 4194304, 0, "HEADLESS-1", 1},
       {true, onArea},
       "[con_id=8 id=4194304] move container to output \"HEADLESS-2\", fullscreen enable"},
      {"centre inside: a smaller window on the area",
       {8, 5, 12, "HEADLESS-1", 1},
       {true, OutputArea{2000, 100, 1280, 720}},
       "[con_id=8 id=5 pid=12] move container to output \"HEADLESS-2\", fullscreen enable"},
      {"position only, inside",
       {8, 5, 12, "HEADLESS-1", 1},
       {true, OutputArea{3000, 500, 0, 0}},
       "[con_id=8 id=5 pid=12] move container to output \"HEADLESS-2\", fullscreen enable"},
      {"already there, full screen",
       {8, 4194304, 12, "HEADLESS-2", 1},
       {true, onArea},
       std::nullopt},
      {"full screen on the user's output, as asked",
       {8, 4194304, 12, "HEADLESS-1", 1},
       {true, onUser},
       std::nullopt},
      {"exactly the area, its full-screen state lost in the mapping",
       {8, 4194304, 12, "HEADLESS-1", 0},
       {false, onArea},
       "[con_id=8 id=4194304 pid=12] move container to output \"HEADLESS-2\", fullscreen enable"},
      {"a smaller window on the area, not full screen",
       {8, 4194304, 12, "HEADLESS-1", 0},
       {false, OutputArea{2020, 100, 640, 480}},
       std::nullopt},
      {"the area's size but not its place, not full screen",
       {8, 4194304, 12, "HEADLESS-1", 0},
       {false, OutputArea{1921, 0, 1920, 1080}},
       std::nullopt},
      {"the area's place without a size, not full screen",
       {8, 4194304, 12, "HEADLESS-1", 0},
       {false, OutputArea{1920, 0, 0, 0}},
       std::nullopt},
      {"full screen without a position",
       {8, 4194304, 12, "HEADLESS-1", 1},
       {true, std::nullopt},
       std::nullopt},
      {"mostly on the user's output (centre left of the area)",
       {8, 4194304, 12, "HEADLESS-1", 1},
       {true, OutputArea{500, 0, 1920, 1080}},
       std::nullopt},
      {"centre on the area's right edge is outside",
       {8, 5, 12, "HEADLESS-1", 1},
       {true, OutputArea{3840, 0, 0, 0}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // The empty set means nothing was placed before, so the rows do not depend on each other.
    const auto plan = planPlacements({{c.view, c.request}}, "HEADLESS-2", area, {});
    if (!c.command) {
      EXPECT_TRUE(plan.moves.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(plan.moves.size(), 1u) << c.what;
    EXPECT_EQ(plan.moves[0].command, *c.command) << c.what;
    // The pair to remember travels with its move, so a caller can record it once the command has
    // gone through.
    EXPECT_EQ(plan.moves[0].placed, (PlacedWindow{c.view.conId, c.view.window})) << c.what;
  }
}

TEST(SwayPlacement, LeavesAPlacedWindowAloneUntilItIsMappedAgain) {
  const OutputArea area{1920, 0, 1920, 1080};
  const WindowRequest asks{true, area};
  // Container 8 asked for our area but now sits on the user's output, not full screen; only the
  // set of placed windows shows that it has had its turn.
  const XwaylandView movedAwayByUser{8, 4194304, 12, "HEADLESS-1", 0};
  const XwaylandView inPlace{9, 6291457, 12, "HEADLESS-2", 1};

  // Already where it asked to be: remembered as placed, nothing to do.
  auto plan = planPlacements({{inPlace, asks}}, "HEADLESS-2", area, {});
  EXPECT_TRUE(plan.moves.empty());
  EXPECT_EQ(plan.placed, (std::set<PlacedWindow>{{9, 6291457}}));

  // Placed before, since moved away by the user: left alone; a window that went is forgotten.
  plan =
      planPlacements({{movedAwayByUser, asks}}, "HEADLESS-2", area, {{8, 4194304}, {9, 6291457}});
  EXPECT_TRUE(plan.moves.empty());
  // Container 9 is no longer among the views, so its pair drops out of the new set and the set
  // does not grow with windows that are gone.
  EXPECT_EQ(plan.placed, (std::set<PlacedWindow>{{8, 4194304}}));

  // The same X window mapped again gets a new container: it asks again.
  const XwaylandView remapped{15, 4194304, 12, "HEADLESS-1", 1};
  // Placed windows are known by container and window id together. The pair 15 and 4194304 is not
  // the remembered 8 and 4194304, so the window is moved once more.
  plan = planPlacements({{remapped, asks}}, "HEADLESS-2", area, {{8, 4194304}});
  ASSERT_EQ(plan.moves.size(), 1u);
  EXPECT_EQ(plan.moves[0].placed, (PlacedWindow{15, 4194304}));
  // The old pair is gone with its container, and the new one is not listed yet, as its move is
  // only planned.
  EXPECT_TRUE(plan.placed.empty());

  // An output name that cannot go into a command plans nothing.
  EXPECT_TRUE(planPlacements({{remapped, asks}}, "A\"B", area, {}).moves.empty());
}

}  // namespace
}  // namespace vorne::wayland::sway
