// The headless host with the Final Cut Pro viewer and the Resolve and Premiere Pro clean
// feeds on the Xorg dummy server while a client watches: the output covered by another
// application's window, withdrawn and restored from the demo's standard input, and
// Resolve's timeline size (from a fake fuscript) carried to the client.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/CleanFeedDisplay.h"
#include "tests/app/EditorScenarioHarness.h"
#include "tests/app/StatusTexts.h"

using namespace vorne;
using namespace vorne::test;

namespace {

constexpr const char* kCleanFeed = kCleanFeedName;

bool hasCleanFeedMonitor(const std::string& display) {
  const auto names = monitorNames(display);
  return std::find(names.begin(), names.end(), kCleanFeed) != names.end();
}

bool shaped(const Seen& s, const DemoPicture& printed) {
  const double aspect = double(printed.width) / printed.height;
  return std::abs(double(s.picture->width()) / s.picture->height() - aspect) <= 0.02 * aspect;
}

struct ViewerCase {
  const char* name;
  std::vector<std::string> arguments;
  const char* pausedNote;  // what the client is shown while the output is away
  bool resolve;
};

void PrintTo(const ViewerCase& c, std::ostream* out) { *out << c.name; }

class ExternalViewerHost : public ::testing::TestWithParam<ViewerCase> {
 protected:
  void SetUp() override {
    const char* display = std::getenv("VORNE_TEST_XORG_DISPLAY");
    if (!display) GTEST_SKIP() << "needs VORNE_TEST_XORG_DISPLAY (scripts/with-test-env.sh)";
    display_ = display;
    ASSERT_FALSE(hasCleanFeedMonitor(display_)) << "a clean feed left by an earlier test";
    if (GetParam().resolve) {
      if (::access("/usr/bin/lua5.4", X_OK) != 0) GTEST_SKIP() << "lua5.4 is not installed";
      timeline_ = std::filesystem::temp_directory_path() /
                  ("vorne-viewer-timeline-" + std::to_string(::getpid()));
      setTimeline("1920x1080");
      ::setenv("VORNE_STUB_TIMELINE_FILE", timeline_.c_str(), 1);
    }
  }
  void TearDown() override {
    if (timeline_.empty()) return;
    ::unsetenv("VORNE_STUB_TIMELINE_FILE");
    std::filesystem::remove(timeline_);
  }
  // Written whole and renamed, so that the script never reads half a line.
  void setTimeline(const std::string& entry) {
    const auto next = timeline_.string() + ".next";
    std::ofstream(next) << entry << "\n";
    std::filesystem::rename(next, timeline_);
  }

  std::string display_;
  std::filesystem::path timeline_;
};

TEST_P(ExternalViewerHost, LosingAndRestoringTheOutputIsHandledWithoutTheHost) {
  const ViewerCase& c = GetParam();
  const uint16_t port = freePort();
  std::vector<std::string> hostArguments;
  if (c.resolve) hostArguments = {"--fuscript", VORNE_FAKE_FUSCRIPT};
  ModelHost host(VORNE_MONITOR_EXECUTABLE, display_, port, "Viewer Host", hostArguments);
  ASSERT_TRUE(host.running()) << host.spawnError();
  ASSERT_TRUE(host.waitForStatus(kWaitingForEditor, 15)) << joinedLines(host.statusLines());

  DrivenEditor editor(VORNE_DEMO_EDITOR_EXECUTABLE, display_, c.arguments);
  ASSERT_TRUE(editor.started());
  // The output shows once the host has made the clean feed for it.
  auto placed = editor.nextPicture(30);
  ASSERT_TRUE(placed) << "never placed; host status:" << joinedLines(host.statusLines());
  ASSERT_TRUE(host.waitForStatus(kReady, 30)) << joinedLines(host.statusLines());
  WatchingClient client;
  ASSERT_TRUE(client.join(port, "Viewer iPad"));
  ASSERT_TRUE(host.waitForStatus("正在监看 · Viewer iPad", 10)) << joinedLines(host.statusLines());

  // The first pictures may be the output's whole surface, or black while the freshly
  // mapped window is not painted yet.
  std::string why;
  auto framed = client.until(
      [&](const Seen& s) { return shaped(s, *placed) && showsDemoBars(*s.picture, &why); }, 20);
  ASSERT_TRUE(framed) << "never cropped to the demo's picture: " << why;

  if (std::string(c.name) == "finalcut") {
    // The viewer's picture size as the host printed it is the demo's picture.
    const auto format = host.waitForDiagnostic("VORNE_FCP_FORMAT picture=", 5);
    ASSERT_TRUE(format);
    int width = 0, height = 0;
    ASSERT_EQ(std::sscanf(format->c_str(), "VORNE_FCP_FORMAT picture=%dx%d", &width, &height), 2)
        << *format;
    EXPECT_NEAR(width, placed->width, 2) << *format;
    EXPECT_NEAR(height, placed->height, 2) << *format;
  }
  if (c.resolve) {
    // Every frame carries the timeline's size, and a new size reaches the client.
    EXPECT_TRUE(client.until(
        [](const Seen& s) { return s.pictureWidth == 1920 && s.pictureHeight == 1080; }, 15));
    setTimeline("2048x858");
    auto changed = client.until(
        [](const Seen& s) { return s.pictureWidth == 2048 && s.pictureHeight == 858; }, 15);
    ASSERT_TRUE(changed) << "the new timeline size never reached the client";
    // The size is the frames' business: the picture itself is still the whole output.
    EXPECT_TRUE(shaped(*changed, *placed));
  }

  // Another application's window over the output: the capture holds only the editor's
  // windows, so the client keeps seeing the editor's picture.
  {
    const std::size_t notes = client.noteCount();
    DrivenEditor cover(VORNE_DEMO_EDITOR_EXECUTABLE, display_,
                       {"finalcut", "--class", "org.example.Cover", "--title", "Cover", "--monitor",
                        kCleanFeed, "--aspect", "4:3"});
    ASSERT_TRUE(cover.nextPicture(15)) << "the cover was never shown";
    for (int i = 0; i < 20; ++i) {
      auto seen = client.next(10);
      ASSERT_TRUE(seen);
      ASSERT_TRUE(shaped(*seen, *placed))
          << seen->picture->width() << "x" << seen->picture->height() << " while covered";
      ASSERT_TRUE(showsDemoBars(*seen->picture, &why)) << "while covered: " << why;
    }
    const auto all = client.notes();
    const std::vector<std::string> since(all.begin() + long(notes), all.end());
    EXPECT_EQ(std::count(since.begin(), since.end(), c.pausedNote), 0) << joinedLines(since);
  }

  // Withdrawn and restored, twice: the pause is shown to the client and cleared again.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t notes = client.noteCount();
    const std::size_t messages = host.errorLineCount();
    ASSERT_TRUE(editor.send("withdraw"));
    EXPECT_TRUE(client.waitForNote(c.pausedNote, 15, notes)) << joinedLines(client.notes());
    EXPECT_TRUE(host.waitForErrorLine(std::string("message: ") + c.pausedNote, 5, messages));
    const std::size_t paused = client.noteCount();
    ASSERT_TRUE(editor.send("restore"));
    placed = editor.nextPicture(15);
    ASSERT_TRUE(placed);
    EXPECT_TRUE(client.waitForClearedNote(15, paused)) << joinedLines(client.notes());
    auto resumed = client.until(
        [&](const Seen& s) { return shaped(s, *placed) && showsDemoBars(*s.picture); }, 15);
    EXPECT_TRUE(resumed) << "the picture did not come back";
  }

  EXPECT_EQ(client.accepted(), 1) << "one session throughout";
  EXPECT_FALSE(client.closed());
  EXPECT_EQ(client.decodeErrors(), 0);
  editor.quit();
  host.command("quit");
  const auto status = host.waitForExit(20);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(eventuallyTrue([&] { return !hasCleanFeedMonitor(display_); }, 10));
}

INSTANTIATE_TEST_SUITE_P(
    Xorg, ExternalViewerHost,
    ::testing::Values(
        // One physical monitor: the viewer goes to the display the host makes.
        ViewerCase{"finalcut", {"finalcut"}, "等待Final Cut Pro成片输出", false},
        ViewerCase{"resolve", {"resolve"}, "等待达芬奇成片输出", true},
        // Pillarboxed, so that the crop has something to leave out.
        ViewerCase{"premiere", {"premiere", "--aspect", "4:3"}, "等待Premiere Pro成片输出", false}),
    [](const ::testing::TestParamInfo<ViewerCase>& info) { return std::string(info.param.name); });

}  // namespace
