/*
 * Runs the functions that interpret mutter's display state on states built by hand, with no bus or
 * compositor involved. The small builders below make monitors with modes and the logical monitors
 * that place them, and the tables combine these into layouts. The tests cover a monitor's area,
 * the detection of a newly added one, the check that it lies right of the others, and the layout
 * that moves it there. The last test feeds the computed layout back into that check, so the two
 * must agree on what "right" means.
 */
#include <gtest/gtest.h>

#include "platform/wayland/mutter/DisplayState.h"

namespace vorne::wayland::mutter {
namespace {

Monitor monitor(const std::string& connector, int width, int height) {
  const std::string id = std::to_string(width) + "x" + std::to_string(height) + "@60.000";
  return Monitor{connector,
                 {{"640x480@60.000", 640, 480, 60, false}, {id, width, height, 60, true}}};
}

LogicalMonitor logical(int x, int y, bool primary, std::vector<std::string> connectors,
                       double scale = 1, uint32_t transform = 0) {
  return LogicalMonitor{x, y, scale, transform, primary, std::move(connectors)};
}

// The starting point of most rows: a primary monitor at the origin whose right edge is at x =
// 1920, so a neighbour touching it starts at 1920.
const DisplayState kOneMonitor{
    7, {monitor("Meta-0", 1920, 1080)}, {logical(0, 0, true, {"Meta-0"})}, LayoutMode::physical};

// Takes the state by value, so kOneMonitor itself is not changed. The placed entry need not name
// the added monitor: rows for a monitor that is connected but not switched on pass a second entry
// for Meta-0 instead.
DisplayState with(DisplayState state, Monitor added, LogicalMonitor placed) {
  state.monitors.push_back(std::move(added));
  state.logicalMonitors.push_back(std::move(placed));
  return state;
}

TEST(DisplayState, AreaFollowsModeScaleAndTransform) {
  struct Case {
    const char* what;
    DisplayState state;
    std::optional<OutputArea> expected;
  };
  // With scale 2, a 3840x2160 mode covers 1920x1080 in the logical layout (3840 / 2, 2160 / 2) but
  // keeps its full size in the physical one. Transform 1 swaps the sides to 1080x1920 and leaves
  // the position 10,20 alone. Without a logical monitor or a current mode there is no size or
  // place to report, hence nullopt.
  const Case cases[] = {
      {"plain", kOneMonitor, OutputArea{0, 0, 1920, 1080}},
      {"logical layout divides by the scale",
       {1,
        {monitor("Meta-0", 3840, 2160)},
        {logical(0, 0, true, {"Meta-0"}, 2)},
        LayoutMode::logical},
       OutputArea{0, 0, 1920, 1080}},
      {"physical layout keeps the mode size",
       {1,
        {monitor("Meta-0", 3840, 2160)},
        {logical(0, 0, true, {"Meta-0"}, 2)},
        LayoutMode::physical},
       OutputArea{0, 0, 3840, 2160}},
      {"a quarter turn swaps width and height",
       {1, {monitor("Meta-0", 1920, 1080)}, {logical(10, 20, true, {"Meta-0"}, 1, 1)}},
       OutputArea{10, 20, 1080, 1920}},
      {"a half turn does not",
       {1, {monitor("Meta-0", 1920, 1080)}, {logical(0, 0, true, {"Meta-0"}, 1, 2)}},
       OutputArea{0, 0, 1920, 1080}},
      {"switched off: in no logical monitor",
       {1, {monitor("Meta-0", 1920, 1080)}, {}},
       std::nullopt},
      {"no current mode",
       {1, {Monitor{"Meta-0", {{"m", 1920, 1080, 60, false}}}}, {logical(0, 0, true, {"Meta-0"})}},
       std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(areaOf(c.state, "Meta-0"), c.expected) << c.what;
}

TEST(DisplayState, FindsTheMonitorThatIsNew) {
  struct Case {
    const char* what;
    DisplayState after;
    std::optional<NewMonitor> expected;
  };
  // A monitor counts as new when its connector is absent from the state before, and it is reported
  // only once a logical monitor holds it. The requested size is a preference: 1920x1080 wins over
  // 1280x720, but a lone 1280x720 is still returned with its real area.
  const Case cases[] = {
      {"nothing new", kOneMonitor, std::nullopt},
      {"one new, right of Meta-0",
       with(kOneMonitor, monitor("Meta-1", 1920, 1080), logical(1920, 0, false, {"Meta-1"})),
       NewMonitor{"Meta-1", {1920, 0, 1920, 1080}, false}},
      {"new but not yet switched on",
       with(kOneMonitor, monitor("Meta-1", 1920, 1080), logical(0, 0, true, {"Meta-0"})),
       std::nullopt},
      {"the primary one is reported as such",
       [] {
         auto s = with(kOneMonitor, monitor("Meta-1", 1920, 1080), logical(0, 0, true, {"Meta-1"}));
         // Entry 0 is Meta-0's, copied from kOneMonitor. It is replaced so that it no longer
         // shares the origin and the primary flag with Meta-1.
         s.logicalMonitors[0] = logical(1920, 0, false, {"Meta-0"});
         return s;
       }(),
       NewMonitor{"Meta-1", {0, 0, 1920, 1080}, true}},
      {"of two new ones, the one of our size",
       with(with(kOneMonitor, monitor("Meta-1", 1280, 720), logical(1920, 0, false, {"Meta-1"})),
            monitor("Meta-2", 1920, 1080), logical(3200, 0, false, {"Meta-2"})),
       NewMonitor{"Meta-2", {3200, 0, 1920, 1080}, false}},
      {"another size only: taken, the caller checks",
       with(kOneMonitor, monitor("Meta-1", 1280, 720), logical(1920, 0, false, {"Meta-1"})),
       NewMonitor{"Meta-1", {1920, 0, 1280, 720}, false}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(findNewMonitor(kOneMonitor, c.after, 1920, 1080), c.expected) << c.what;
}

TEST(DisplayState, TellsWhetherTheMonitorLiesRightOfTheOthers) {
  struct Case {
    const char* what;
    DisplayState state;
    bool expected;
  };
  const auto meta1 = monitor("Meta-1", 1920, 1080);
  // Only x decides: 2000,500 passes despite the gap and the lower position, while 1919 fails
  // because it overlaps Meta-0's last column. Being primary also fails, unless the monitor is the
  // only one, since it then has to be primary.
  const Case cases[] = {
      {"right, touching", with(kOneMonitor, meta1, logical(1920, 0, false, {"Meta-1"})), true},
      {"right, with a gap, lower", with(kOneMonitor, meta1, logical(2000, 500, false, {"Meta-1"})),
       true},
      {"overlapping", with(kOneMonitor, meta1, logical(1919, 0, false, {"Meta-1"})), false},
      {"left", with(kOneMonitor, meta1, logical(-1920, 0, false, {"Meta-1"})), false},
      {"below", with(kOneMonitor, meta1, logical(0, 1080, false, {"Meta-1"})), false},
      {"right but primary", with(kOneMonitor, meta1, logical(1920, 0, true, {"Meta-1"})), false},
      {"alone (then primary)",
       {1, {meta1}, {logical(0, 0, true, {"Meta-1"})}, LayoutMode::physical},
       true},
      {"not switched on", with(kOneMonitor, meta1, logical(0, 0, true, {"Meta-0"})), false},
  };
  for (const Case& c : cases) EXPECT_EQ(liesRightOfOthers(c.state, "Meta-1"), c.expected) << c.what;
}

TEST(DisplayState, MovesTheMonitorRightOfTheOthers) {
  const auto meta1 = monitor("Meta-1", 1920, 1080);
  const auto meta2 = monitor("Meta-2", 1280, 1024);
  struct Case {
    const char* what;
    DisplayState state;
    std::optional<std::vector<LogicalMonitorConfig>> expected;
  };
  // The other monitors keep their arrangement and ours goes to their right edge, level with the
  // rightmost. The result starts at 0,0 and has one primary, which is ours only when it is alone.
  const Case cases[] = {
      {"put first and primary: the other becomes primary, ours goes right",
       [&] {
         auto s = with(kOneMonitor, meta1, logical(0, 0, true, {"Meta-1"}));
         s.logicalMonitors[0] = logical(1920, 0, false, {"Meta-0"});
         return s;
       }(),
       std::vector<LogicalMonitorConfig>{{0, 0, 1, 0, true, {{"Meta-0", "1920x1080@60.000"}}},
                                         {1920, 0, 1, 0, false, {{"Meta-1", "1920x1080@60.000"}}}}},
      {"below two side by side: right of both, level with the rightmost, shifted to 0,0",
       [&] {
         // Meta-2 ends at 1920 + 1280 = 3200, so Meta-1 is expected at 3200 and takes over
         // Meta-2's y of 200.
         auto s = with(kOneMonitor, meta2, logical(1920, 200, false, {"Meta-2"}));
         return with(s, meta1, logical(0, 1080, false, {"Meta-1"}));
       }(),
       std::vector<LogicalMonitorConfig>{
           {0, 0, 1, 0, true, {{"Meta-0", "1920x1080@60.000"}}},
           {1920, 200, 1, 0, false, {{"Meta-2", "1280x1024@60.000"}}},
           {3200, 200, 1, 0, false, {{"Meta-1", "1920x1080@60.000"}}}}},
      {"left of the origin: everything shifts back",
       with(kOneMonitor, meta1, logical(-1920, 0, false, {"Meta-1"})),
       std::vector<LogicalMonitorConfig>{{0, 0, 1, 0, true, {{"Meta-0", "1920x1080@60.000"}}},
                                         {1920, 0, 1, 0, false, {{"Meta-1", "1920x1080@60.000"}}}}},
      {"a scaled neighbour counts with its logical width",
       [&] {
         // The right edge is at 3840 / 2 = 1920 here; using the mode's width would leave a gap by
         // putting Meta-1 at 3840.
         DisplayState s{1,
                        {monitor("Meta-0", 3840, 2160)},
                        {logical(0, 0, true, {"Meta-0"}, 2)},
                        LayoutMode::logical};
         return with(s, meta1, logical(0, 1080, false, {"Meta-1"}));
       }(),
       std::vector<LogicalMonitorConfig>{{0, 0, 2, 0, true, {{"Meta-0", "3840x2160@60.000"}}},
                                         {1920, 0, 1, 0, false, {{"Meta-1", "1920x1080@60.000"}}}}},
      {"alone: stays primary at the origin",
       {1, {meta1}, {logical(100, 100, true, {"Meta-1"})}, LayoutMode::physical},
       std::vector<LogicalMonitorConfig>{{0, 0, 1, 0, true, {{"Meta-1", "1920x1080@60.000"}}}}},
      {"not switched on", kOneMonitor, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto layout = layoutWithMonitorOnTheRight(c.state, "Meta-1");
    EXPECT_EQ(layout, c.expected) << c.what;
    // The row for a monitor that is not switched on ends here, as there is no layout to apply.
    if (!layout) continue;
    // What the layout gives must pass the provider's own check.
    DisplayState applied = c.state;
    // Only the placement is replaced. Monitors, modes and layout mode stay as they were, so the
    // check computes widths on the same basis as the layout did.
    applied.logicalMonitors.clear();
    for (const auto& config : *layout) {
      LogicalMonitor l{config.x, config.y, config.scale, config.transform, config.primary, {}};
      // The mode id is dropped because a logical monitor lists connectors only; the size comes
      // from each monitor's current mode.
      for (const auto& [connector, mode] : config.monitors) l.connectors.push_back(connector);
      applied.logicalMonitors.push_back(l);
    }
    EXPECT_TRUE(liesRightOfOthers(applied, "Meta-1")) << c.what;
  }
}

}  // namespace
}  // namespace vorne::wayland::mutter
