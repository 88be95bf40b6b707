/*
 * Checks the parts of the demo editor that need no window: its picture, its command line, and its
 * choice of picture area and monitor. The drawing tests call drawPicture on buffers in memory and
 * look at single pixels. The command tests run the built program as a child process and judge its
 * exit status and what it prints. The layout tests are tables of plain values passed to
 * pictureArea, targetMonitor and parseAspect, so a new rule is covered by adding a row.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DemoLayout.h"
#include "DemoPicture.h"
#include "platform/ChildProcess.h"
#include "platform/CleanFeedDisplay.h"

namespace vorne::demo {
namespace {

// Expects rows without padding, as the buffers here have; the stride given to drawPicture is the
// same width times 4 bytes.
uint32_t at(const std::vector<uint32_t>& pixels, int width, int x, int y) {
  return pixels[std::size_t(y * width + x)];
}

TEST(DemoPictureTest, BarsStayAndTheBlockMoves) {
  const int width = 700, height = 300;
  std::vector<uint32_t> first(width * height), later(width * height);
  drawPicture(reinterpret_cast<uint8_t*>(first.data()), width * 4, 0, 0, width, height, 0);
  drawPicture(reinterpret_cast<uint8_t*>(later.data()), width * 4, 0, 0, width, height, 40);
  for (int i = 0; i < 7; ++i) {
    // The middle of bar i: 700 pixels hold seven bars of 100, so x runs 50, 150, up to 650.
    // Sampling there keeps clear of the bar edges.
    const int x = width * (2 * i + 1) / 14;
    EXPECT_EQ(at(first, width, x, 100), kBarColors[i]) << "bar " << i;
    EXPECT_EQ(at(later, width, x, 100), kBarColors[i]) << "bar " << i;
  }
  EXPECT_NE(first, later) << "a later frame differs below the bars";
  // The bars fill the upper two thirds, 200 of the 300 rows. As these are equal in both frames,
  // the difference found above must lie in the rows below.
  const bool barsEqual =
      std::equal(first.begin(), first.begin() + width * (height * 2 / 3), later.begin());
  EXPECT_TRUE(barsEqual);
}

TEST(DemoPictureTest, DrawsOnlyInsideItsRectangle) {
  const int width = 100, height = 80;
  std::vector<uint32_t> pixels(width * height, 0x12345678);
  // The stride is that of the whole buffer, not of the 70-pixel rectangle. The rectangle covers x
  // 10 to 79 and y 20 to 59, and the fill value must survive everywhere else.
  drawPicture(reinterpret_cast<uint8_t*>(pixels.data()), width * 4, 10, 20, 70, 40, 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool inside = x >= 10 && x < 80 && y >= 20 && y < 60;
      if (!inside) {
        ASSERT_EQ(at(pixels, width, x, y), 0x12345678u) << x << "," << y;
      }
    }
  }
  // Shows that something was drawn at all, which an untouched buffer would not: 70 / 7 makes bars
  // 10 wide, so x 15 is the middle of the first.
  EXPECT_EQ(at(pixels, width, 10 + 5, 25), kBarColors[0]);
}

TEST(DemoEditorCommandTest, BadArgumentsExitWithUsage) {
  // In order: no mode, an unknown mode, a size that cannot be read, an unknown option, an option
  // without its value, and an aspect that is no ratio.
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"avid"},
                                                       {"jianying", "--size", "big"},
                                                       {"resolve", "--wat"},
                                                       {"finalcut", "--title"},
                                                       {"premiere", "--aspect", "wide"}};
  for (const auto& arguments : cases) {
    ChildProcessOptions options;
    options.executable = VORNE_DEMO_EDITOR;
    options.arguments = arguments;
    auto child = ChildProcess::spawn(options);
    ASSERT_TRUE(child);
    const int status = child->wait();
    // The exit code has a meaning only after a normal exit, so a child ended by a signal fails
    // here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2)
        << (arguments.empty() ? "" : arguments[0]);
  }
}

// Reads to the end of the pipe before waiting: a child that filled the pipe would block on its
// write while the parent waited for its exit. When the program cannot start, `status` is left as
// the caller set it.
std::string outputOf(const std::vector<std::string>& arguments, int* status) {
  ChildProcessOptions options;
  options.executable = VORNE_DEMO_EDITOR;
  options.arguments = arguments;
  options.standardOutput = ChildProcessOptions::Stream::pipe;
  auto child = ChildProcess::spawn(options);
  if (!child) return {};
  std::string out;
  char chunk[512];
  ssize_t n;
  while ((n = ::read(child->standardOutput(), chunk, sizeof chunk)) > 0) out.append(chunk, n);
  *status = child->wait();
  return out;
}

TEST(DemoEditorCommandTest, HelpAndVersionAnswerOnStandardOutput) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--help"}, {"premiere", "--help"}}) {
    // On Linux -1 does not read as a normal exit, so a program that never started fails the check
    // below.
    int status = -1;
    const std::string out = outputOf(arguments, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // output begins with the text.
    EXPECT_EQ(out.rfind("Usage: vorne-demo-editor", 0), 0u) << out;
    EXPECT_NE(out.find("--primary"), std::string::npos);
  }
  int status = -1;
  const std::string out = outputOf({"--version"}, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(out.rfind("vorne-demo-editor ", 0), 0u) << out;
}

TEST(DemoLayoutTest, PictureLiesWhereEachEditorsDetectorLooks) {
  struct Case {
    const char* name;
    Mode mode;
    int width, height;
    std::optional<double> aspect;
    Area expected;
  };
  // An empty aspect stands for 16:9. The 1280 × 720 player leaves 720 - 2 × 73 = 574 rows, which
  // make 1020 columns, centred at x 130. The 800 × 600 viewer would need 540 × 16 / 9 = 960
  // columns, so its width decides instead: 800 × 450 at y 75. Premiere's 9:16 picture runs from
  // 656.25 to 1263.75, which rounds outwards to 656 and 1264, hence 608 wide.
  const Case cases[] = {
      // Jianying: 1 pixel inside the bands the detector leaves out (6 at the sides, 72 at
      // the top and bottom), as high or as wide as that area allows.
      {"player, as high as its area", Mode::jianying, 1280, 720, {}, {130, 73, 1020, 574}},
      {"tall player, as wide as its area", Mode::jianying, 640, 900, {}, {7, 274, 626, 352}},
      {"player, letterboxed film", Mode::jianying, 1280, 720, 2.39, {7, 95, 1266, 530}},
      // Final Cut: the height between the viewer's 30-pixel bands, width from the ratio.
      {"viewer", Mode::finalCut, 1920, 1080, {}, {53, 30, 1813, 1020}},
      {"portrait viewer", Mode::finalCut, 800, 600, 9.0 / 16, {248, 30, 304, 540}},
      {"viewer too narrow for the ratio", Mode::finalCut, 800, 600, {}, {0, 75, 800, 450}},
      // Premiere: full height, the bars' inner edges rounded outwards.
      {"premiere 9:16", Mode::premiere, 1920, 1080, 9.0 / 16, {656, 0, 608, 1080}},
      {"premiere 16:9 fills the display", Mode::premiere, 1920, 1080, {}, {0, 0, 1920, 1080}},
      {"premiere wider than the display", Mode::premiere, 1920, 1080, 2.39, {0, 138, 1920, 804}},
      {"resolve is the whole output", Mode::resolve, 1920, 1080, {}, {0, 0, 1920, 1080}},
      {"resolve 4:3", Mode::resolve, 1920, 1080, 4.0 / 3, {240, 0, 1440, 1080}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pictureArea(c.mode, c.width, c.height, c.aspect), c.expected) << c.name;
  }
}

TEST(DemoLayoutTest, FullScreenOutputGoesToItsEditorsMonitor) {
  const Monitor main{"DUMMY0", {0, 0, 1920, 1080}, true};
  const Monitor second{"HDMI-1", {1920, 0, 1280, 1024}, false};
  // Nothing but its name marks this monitor as the clean feed.
  const Monitor feed{kCleanFeedName, {3200, 0, 1920, 1080}, false};
  // Neither this monitor nor `right` is flagged as primary. The case that uses them lists `right`
  // first, so taking the first entry as the main monitor would give "A" and fail.
  const Monitor atOrigin{"A", {0, 0, 1920, 1080}, false};
  const Monitor right{"B", {1920, 0, 1920, 1080}, false};
  using Kind = Placement::Kind;
  struct Case {
    const char* name;
    Mode mode;
    std::vector<Monitor> monitors;
    Placement placement;
    std::optional<std::string> expected;
  };
  // An empty placement leaves the choice to the mode, and an empty expectation means that no
  // monitor fits yet. A named monitor that is missing also gives nothing, with no fallback to
  // another one.
  const Case cases[] = {
      {"resolve waits for the clean feed", Mode::resolve, {main, second}, {}, {}},
      {"resolve on the clean feed", Mode::resolve, {main, second, feed}, {}, kCleanFeedName},
      {"premiere on the clean feed", Mode::premiere, {feed, main}, {}, kCleanFeedName},
      {"viewer waits for a second display", Mode::finalCut, {main}, {}, {}},
      {"viewer on the clean feed when it is the only other",
       Mode::finalCut,
       {main, feed},
       {},
       kCleanFeedName},
      {"viewer prefers a real second display", Mode::finalCut, {main, feed, second}, {}, "HDMI-1"},
      {"unflagged: the monitor at the origin is the main one",
       Mode::finalCut,
       {right, atOrigin},
       {},
       "B"},
      {"named", Mode::resolve, {main, second}, {Kind::named, "HDMI-1"}, "HDMI-1"},
      {"named and missing", Mode::resolve, {main}, {Kind::named, "HDMI-1"}, {}},
      {"primary", Mode::premiere, {second, main}, {Kind::primary, ""}, "DUMMY0"},
  };
  for (const Case& c : cases) {
    const auto target = targetMonitor(c.mode, c.monitors, c.placement);
    EXPECT_EQ(target ? std::optional(target->name) : std::nullopt, c.expected) << c.name;
  }
}

TEST(DemoLayoutTest, AspectIsARatioOrAPair) {
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"16:9", 16.0 / 9}, {"9:16", 9.0 / 16}, {"2.39", 2.39}, {"1", 1.0}, {"16:0", {}},
      {"-1", {}},         {"wide", {}},       {"16:9x", {}},  {":9", {}}, {"", {}},
  };
  // The doubles are compared exactly, which holds as long as a pair is parsed into one plain
  // division like the 16.0 / 9 in the table. Zero divisors, negative values, missing halves and
  // trailing characters must give no value.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parseAspect(text), expected) << text;
}

}  // namespace
}  // namespace vorne::demo
