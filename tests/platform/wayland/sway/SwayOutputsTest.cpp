/*
 * Checks the functions that read sway's list of outputs and build the commands that place, disable
 * or park one of them. They work on text and plain values, so no compositor is needed. A reply is
 * parsed into outputs, a new output is found by comparing the lists from before and after, and
 * commands are built from the current list. A later list then shows whether the placement took
 * effect. The expected commands are compared as whole strings, so a change in order or spacing
 * fails here too.
 */
#include <gtest/gtest.h>

#include "platform/wayland/sway/SwayOutputs.h"

namespace vorne::wayland::sway {
namespace {

SwayOutput on(std::string name, OutputArea rect) { return {std::move(name), true, rect}; }
// A disabled output has an empty area, as in the reply parsed below.
SwayOutput off(std::string name) { return {std::move(name), false, {}}; }

TEST(SwayOutputs, ParsesGetOutputs) {
  // Trimmed from sway 1.7's answer: a disabled output has no current mode and a zero rect.
  const std::string json = R"([
    {"id": 3, "type": "output", "name": "HEADLESS-1", "active": true, "dpms": true,
     "rect": {"x": 0, "y": 0, "width": 1920, "height": 1080}, "scale": 1.0,
     "current_mode": {"width": 1920, "height": 1080, "refresh": 60000}},
    {"type": "output", "name": "HEADLESS-2", "active": false,
     "rect": {"x": 0, "y": 0, "width": 0, "height": 0}},
    {"type": "output", "active": true}
  ])";
  // The third entry has no name and is left out without spoiling the rest. A reply that is not an
  // array gives nothing at all, which differs from an empty list.
  EXPECT_EQ(parseOutputs(json),
            (std::vector<SwayOutput>{on("HEADLESS-1", {0, 0, 1920, 1080}), off("HEADLESS-2")}));
  EXPECT_EQ(parseOutputs("{}"), std::nullopt);
  EXPECT_EQ(parseOutputs("not json"), std::nullopt);
}

TEST(SwayOutputs, ReadsCommandReplies) {
  std::string error;
  EXPECT_TRUE(commandsSucceeded(R"([{"success": true}, {"success": true}])"));
  // One failed result fails the whole reply, and its error text is handed out. The pointer for
  // that text may be left out, as in the other calls.
  EXPECT_FALSE(commandsSucceeded(
      R"([{"success": true}, {"success": false, "parse_error": false, "error": "Unknown output"}])",
      &error));
  EXPECT_EQ(error, "Unknown output");
  // An empty reply confirms no command, so it does not count as success.
  EXPECT_FALSE(commandsSucceeded("[]"));
  EXPECT_FALSE(commandsSucceeded("garbage"));
}

TEST(SwayOutputs, OnlyPlainNamesGoIntoCommands) {
  // Letters, digits, hyphen, dot and underscore pass. Spaces, quotes, brackets, commas, semicolons
  // and newlines do not, as they could end the quoted name or begin another command.
  for (const char* name : {"HEADLESS-2", "DP-1", "HDMI-A-1", "WL-1", "eDP-1", "X11-1.a_b"})
    EXPECT_TRUE(isPlainOutputName(name)) << name;
  for (const char* name : {"", "HEADLESS-2; exec rm -rf ~", "A B", "\"A\"", "A\nB", "[x]", "a,b"})
    EXPECT_FALSE(isPlainOutputName(name)) << name;
  EXPECT_FALSE(isPlainOutputName(std::string(65, 'A')));
  // The functions that build commands check the name themselves and return nothing, so a caller
  // need not check it first.
  EXPECT_EQ(placeCommands({}, "A;exec x"), std::nullopt);
  EXPECT_EQ(parkCommands({}, "A B"), std::nullopt);
  EXPECT_EQ(disableCommand("A\"B"), std::nullopt);
}

TEST(SwayOutputs, FindsTheOneAddedOutput) {
  const std::vector<SwayOutput> before{on("HEADLESS-1", {0, 0, 1920, 1080}), off("HEADLESS-2")};
  struct Case {
    const char* what;
    std::vector<SwayOutput> after;
    std::optional<std::string> added;
  };
  // Outputs are compared by name, not by state: HEADLESS-2 was listed while disabled, so switching
  // it on adds nothing. With two new names there is no telling which is ours, and the answer is
  // nothing.
  const Case cases[] = {
      {"one new", {before[0], before[1], on("HEADLESS-3", {1920, 0, 1920, 1080})}, "HEADLESS-3"},
      {"a disabled one switched on is not new",
       {before[0], on("HEADLESS-2", {1920, 0, 1920, 1080})},
       std::nullopt},
      {"two new: cannot tell which", {before[0], on("A", {}), on("B", {})}, std::nullopt},
      {"none", before, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(addedOutput(before, c.after), c.added) << c.what;
}

TEST(SwayOutputs, PlacesRightOfTheOthersAndPinsThemWhereTheyAre) {
  struct Case {
    const char* what;
    std::vector<SwayOutput> outputs;
    std::string commands;
  };
  // The new x is the furthest right edge of the other active outputs; ours does not count. In the
  // second case DP-1 ends at 1920 + 2560 = 4480 and DP-2 at 4480 + 1280 = 5760, so ours goes to
  // 5760. The others are first given their present position again, so that the edge the sum rests
  // on stays put.
  const Case cases[] = {
      {"right of the user's output, which is pinned in place",
       {on("HEADLESS-1", {0, 0, 1920, 1080}), on("HEADLESS-2", {1920, 0, 1920, 1080})},
       "output \"HEADLESS-1\" pos 0 0; output \"HEADLESS-2\" enable mode 1920x1080@60Hz "
       "scale 1 transform normal pos 1920 0"},
      {"ours left of the others (a reused output): still goes right of them",
       {on("HEADLESS-2", {0, 0, 1920, 1080}), on("DP-1", {1920, 0, 2560, 1440}),
        on("DP-2", {4480, 200, 1280, 1024})},
       "output \"DP-1\" pos 1920 0; output \"DP-2\" pos 4480 200; output \"HEADLESS-2\" enable "
       "mode 1920x1080@60Hz scale 1 transform normal pos 5760 0"},
      {"disabled outputs take no room and are left alone",
       {off("DP-1"), on("eDP-1", {0, 0, 1366, 768}), off("HEADLESS-2")},
       "output \"eDP-1\" pos 0 0; output \"HEADLESS-2\" enable mode 1920x1080@60Hz scale 1 "
       "transform normal pos 1366 0"},
      {"an odd name is not pinned, but takes room",
       {on("odd name", {0, 0, 1000, 1000}), off("HEADLESS-2")},
       "output \"HEADLESS-2\" enable mode 1920x1080@60Hz scale 1 transform normal pos 1000 0"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(placeCommands(c.outputs, "HEADLESS-2"), c.commands) << c.what;
}

TEST(SwayOutputs, PlacedOnlyWhenActiveFullHdAndRightOfTheOthers) {
  const SwayOutput user = on("HEADLESS-1", {0, 0, 1920, 1080});
  struct Case {
    const char* what;
    SwayOutput ours;
    bool placed;
  };
  // The area is in layout coordinates, so a 1920x1080 mode at scale 2 shows as 960x540 and fails
  // on its size. The position must match too: x right of the user's output and y exactly 0.
  const Case cases[] = {
      {"as asked", on("HEADLESS-2", {1920, 0, 1920, 1080}), true},
      {"inactive", {"HEADLESS-2", false, {1920, 0, 1920, 1080}}, false},
      {"scaled", on("HEADLESS-2", {1920, 0, 960, 540}), false},
      {"overlapping the user's", on("HEADLESS-2", {0, 0, 1920, 1080}), false},
      {"not at the top", on("HEADLESS-2", {1920, 10, 1920, 1080}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPlaced({user, c.ours}, "HEADLESS-2"), c.placed) << c.what;
  // An output missing from the list is not placed, which covers one that has gone since.
  EXPECT_FALSE(isPlaced({user}, "HEADLESS-2"));
}

TEST(SwayOutputs, GivingBackDisablesOrParksInTheCorner) {
  EXPECT_EQ(disableCommand("HEADLESS-2"), "output \"HEADLESS-2\" disable");
  // Parking uses the same edge as placing and leaves ours out: x is 1920, not 3840. The 8x8 mode
  // keeps the output tiny where "disable" has no effect.
  EXPECT_EQ(
      parkCommands({on("HEADLESS-1", {0, 0, 1920, 1080}), on("HEADLESS-2", {1920, 0, 1920, 1080})},
                   "HEADLESS-2"),
      "output \"HEADLESS-1\" pos 0 0; output \"HEADLESS-2\" enable mode 8x8@60Hz pos 1920 0");
}

}  // namespace
}  // namespace vorne::wayland::sway
