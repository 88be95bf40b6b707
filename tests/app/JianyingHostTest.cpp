// The headless host following the demo Jianying player on the Xorg dummy server while a
// client watches: the player resized, hidden, closed and opened again from the demo's
// standard input, and the client's session and decoded pictures checked throughout.
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/app/EditorScenarioHarness.h"
#include "tests/app/StatusTexts.h"

using namespace vorne;
using namespace vorne::test;

namespace {

// Within a few pixels of the printed picture, scaled by the host's pixels per point: the
// detector's edges may differ by a pixel or two, and the encoder rounds to even sizes.
bool near(int decoded, double expected) { return std::abs(decoded - expected) <= 4; }

class JianyingHost : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("VORNE_TEST_XORG_DISPLAY");
    if (!display) GTEST_SKIP() << "needs VORNE_TEST_XORG_DISPLAY (scripts/with-test-env.sh)";
    display_ = display;
  }

  // The decoded size that the printed picture should give.
  bool hasPrintedSize(const Seen& seen, const DemoPicture& printed) const {
    return near(seen.picture->width(), printed.width * scale_) &&
           near(seen.picture->height(), printed.height * scale_);
  }

  std::string display_;
  double scale_ = 1;
};

TEST_F(JianyingHost, ThePictureFollowsThePlayerWithoutAReconnect) {
  DrivenEditor player(VORNE_DEMO_EDITOR_EXECUTABLE, display_,
                      {"jianying", "--size", "1000x600", "--position", "60,60"});
  ASSERT_TRUE(player.started());
  auto placed = player.nextPicture();
  ASSERT_TRUE(placed);

  const uint16_t port = freePort();
  ModelHost host(VORNE_MONITOR_EXECUTABLE, display_, port, "Player Host");
  ASSERT_TRUE(host.running()) << host.spawnError();
  ASSERT_TRUE(host.waitForStatus(kReady, 30)) << joinedLines(host.statusLines());
  WatchingClient client;
  ASSERT_TRUE(client.join(port, "Player iPad"));
  ASSERT_TRUE(host.waitForStatus("正在监看 · Player iPad", 10)) << joinedLines(host.statusLines());

  // The first pictures may still be the whole window; the crop is the picture's shape.
  const double aspect = double(placed->width) / placed->height;
  auto first = client.until(
      [&](const Seen& s) {
        return std::abs(double(s.picture->width()) / s.picture->height() - aspect) < 0.02 * aspect;
      },
      15);
  ASSERT_TRUE(first) << "never cropped to the player's picture";
  scale_ = double(first->picture->width()) / placed->width;
  std::string why;
  EXPECT_TRUE(showsDemoBars(*first->picture, &why)) << why;

  // Resized both ways: the pictures take the new size in the same session. The letterboxed
  // size gives the picture another shape too.
  for (const char* size : {"1280x720", "800x700", "1000x600"}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(player.send(std::string("resize ") + size));
    placed = player.nextPicture();
    ASSERT_TRUE(placed);
    auto resized = client.until([&](const Seen& s) { return hasPrintedSize(s, *placed); }, 15);
    ASSERT_TRUE(resized) << "no picture of the new size " << placed->width << "x" << placed->height;
    EXPECT_TRUE(resized->keyframe) << "a new size starts with a keyframe";
    EXPECT_TRUE(showsDemoBars(*resized->picture, &why)) << why;
    // Then it stays that size.
    auto later = client.next(10);
    ASSERT_TRUE(later);
    EXPECT_TRUE(hasPrintedSize(*later, *placed))
        << later->picture->width() << "x" << later->picture->height();
  }

  // Hidden and shown again; closed and opened again as a new window: each time the client
  // is told the player is gone, then the note is cleared and new pictures come.
  for (const auto& [away, back] : {std::pair{"hide", "show"}, std::pair{"close", "reopen"}}) {
    SCOPED_TRACE(away);
    const std::size_t notes = client.noteCount();
    const std::size_t diagnostics = host.diagnosticLineCount();
    ASSERT_TRUE(player.send(away));
    // A window that is destroyed also ends its stream, which may be noticed first.
    const auto pausedNote = [&] {
      return client.noteIndex(kPlayerGone, notes) || client.noteIndex(kRecovering, notes);
    };
    EXPECT_TRUE(eventuallyTrue(pausedNote, 15)) << joinedLines(client.notes());
    if (std::string(away) == "hide") {
      EXPECT_TRUE(client.noteIndex(kPlayerGone, notes));
    }
    EXPECT_TRUE(host.waitForDiagnostic("VORNE_JIANYING_SOURCE paused reason=", 5, diagnostics));
    const std::size_t paused = client.noteCount();
    ASSERT_TRUE(player.send(back));
    placed = player.nextPicture();
    ASSERT_TRUE(placed);
    // The issue asks for 2 s; the benchmark measures it, this only has to come.
    EXPECT_TRUE(client.waitForClearedNote(15, paused)) << joinedLines(client.notes());
    auto resumed = client.until([&](const Seen& s) { return hasPrintedSize(s, *placed); }, 15);
    ASSERT_TRUE(resumed);
    EXPECT_TRUE(showsDemoBars(*resumed->picture, &why)) << why;
    EXPECT_TRUE(host.waitForDiagnostic("VORNE_JIANYING_SOURCE rebound window=" +
                                           std::to_string(std::stoul(placed->window, nullptr, 16)),
                                       5, diagnostics))
        << joinedLines(host.diagnosticLines());
  }

  EXPECT_EQ(client.accepted(), 1) << "one session throughout";
  EXPECT_FALSE(client.closed());
  EXPECT_EQ(client.decodeErrors(), 0);
  host.command("quit");
  const auto status = host.waitForExit(20);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Another window titled like the player is there when the player is closed: the host may
// try it, but it never shows a picture, so once the player is open again the host goes
// back to it, and it does not claim to be monitoring while the picture is frozen.
TEST_F(JianyingHost, AWindowTitledLikeThePlayerDoesNotKeepTheRebind) {
  DrivenEditor player(VORNE_DEMO_EDITOR_EXECUTABLE, display_,
                      {"jianying", "--size", "1000x600", "--position", "60,60"});
  ASSERT_TRUE(player.started());
  auto placed = player.nextPicture();
  ASSERT_TRUE(placed);
  const uint16_t port = freePort();
  ModelHost host(VORNE_MONITOR_EXECUTABLE, display_, port, "Decoy Host");
  ASSERT_TRUE(host.running()) << host.spawnError();
  ASSERT_TRUE(host.waitForStatus(kReady, 30)) << joinedLines(host.statusLines());
  WatchingClient client;
  ASSERT_TRUE(client.join(port, "Decoy iPad"));
  const std::string monitoring = "正在监看 · Decoy iPad";
  ASSERT_TRUE(host.waitForStatus(monitoring, 10)) << joinedLines(host.statusLines());
  const double aspect = double(placed->width) / placed->height;
  auto first = client.until(
      [&](const Seen& s) {
        return std::abs(double(s.picture->width()) / s.picture->height() - aspect) < 0.02 * aspect;
      },
      15);
  ASSERT_TRUE(first);
  scale_ = double(first->picture->width()) / placed->width;

  ASSERT_TRUE(player.send("second-player"));
  ASSERT_TRUE(player.send("close"));
  const std::size_t statusesAtClose = host.statusLines().size();
  const std::size_t linesAtClose = host.errorLineCount();
  // Long enough for the host to bind the other window and find no picture in it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_TRUE(player.send("reopen"));
  placed = player.nextPicture();
  ASSERT_TRUE(placed);
  const std::size_t diagnostics = host.diagnosticLineCount();
  const std::string reopened = std::to_string(std::stoul(placed->window, nullptr, 16));
  EXPECT_TRUE(
      host.waitForDiagnostic("VORNE_JIANYING_SOURCE rebound window=" + reopened, 20, diagnostics))
      << joinedLines(host.diagnosticLines());
  auto resumed = client.until([&](const Seen& s) { return hasPrintedSize(s, *placed); }, 20);
  ASSERT_TRUE(resumed) << joinedLines(client.notes());
  std::string why;
  EXPECT_TRUE(showsDemoBars(*resumed->picture, &why)) << why;
  EXPECT_TRUE(host.waitForStatus(monitoring, 10, linesAtClose)) << joinedLines(host.statusLines());
  // Between the close and the picture's return the status said what was wrong.
  const auto statuses = host.statusLines();
  ASSERT_GT(statuses.size(), statusesAtClose);
  EXPECT_NE(statuses[statusesAtClose], monitoring) << joinedLines(statuses);
  EXPECT_EQ(client.accepted(), 1);

  host.command("quit");
  const auto status = host.waitForExit(20);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
