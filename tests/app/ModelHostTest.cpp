// The headless model host end to end on the test X server: the real executable, a demo
// editor and a client that speaks the wire bytes and decodes what arrives.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/app/EditorScenarioHarness.h"
#include "tests/app/ModelHostHarness.h"
#include "tests/app/StatusTexts.h"
#include "tests/app/WireTestClient.h"
#include "tests/support/Rgb.h"
#include "tools/common/H264Decoder.h"

using namespace vorne;
using namespace vorne::test;

using vorne::testing::Rgb;
using vorne::testing::rgbAt;

namespace {

// Returns null when the variable is unset. Every test below checks this first and skips instead of
// failing.
const char* testDisplay() { return std::getenv("VORNE_TEST_XVFB_DISPLAY"); }

}  // namespace

// Drives one picture from a demo editor through the host to a decoding client, then checks its
// shape and a few of its pixels. The editor starts first, so its window already exists when the
// host looks for something to capture. The whole 1000x600 window has a ratio of about 1.67,
// outside the 16:9 tolerance of 0.02, so an uncropped stream fails.
TEST(ModelHost, StreamsTheJianyingDemoCroppedToItsPicture) {
  const char* display = testDisplay();
  if (!display) GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";
  // A 16:9 picture inside the player's surround and controls.
  DemoEditor editor(VORNE_DEMO_EDITOR_EXECUTABLE, display,
                    {"jianying", "--size", "1000x600", "--position", "60,60"});
  ASSERT_FALSE(editor.window().empty()) << "the demo editor printed no window id";

  const uint16_t port = freePort();
  ModelHost host(VORNE_MONITOR_EXECUTABLE, display, port, "Model Host");
  ASSERT_TRUE(host.running()) << host.spawnError();
  ASSERT_TRUE(host.waitForStatus("已就绪 · 等待 iPad 自动连接", 20));
  // The wait searches lines already collected as well as new ones. A second is allowed because
  // this line comes through standard output, whose collector thread runs independently of the one
  // that saw the status.
  EXPECT_TRUE(host.waitForDiagnostic(
      "VORNE_AUTO bound editor=jianying preview=false connectionPreserved=false", 1));

  WireClient client;
  ASSERT_TRUE(client.admittedAs(port, "Harness iPad"));
  ASSERT_TRUE(host.waitForStatus("正在监看 · Harness iPad", 10));

  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  PixelBufferRef last;
  // Not every packet has to yield a picture, so up to 40 are fed in until the first one comes out.
  for (int i = 0; i < 40 && !last; ++i) {
    auto media = client.nextMedia(10);
    ASSERT_TRUE(media) << "after " << i << " media packets";
    for (auto& picture : decoder->decode(media->data)) last = picture.toBGRA();
  }
  // Twenty more packets go through the same decoder, so the pixels checked below come from later
  // in the stream and any error on the way is counted.
  for (int i = 0; i < 20; ++i) {
    auto media = client.nextMedia(10);
    ASSERT_TRUE(media);
    for (auto& picture : decoder->decode(media->data)) last = picture.toBGRA();
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(decoder->decodeErrors(), 0);
  // The crop is the picture: 16:9, the first bar at the left edge, the last at the right,
  // and none of the surround's grey (38) in the corners.
  EXPECT_NEAR(double(last->width()) / last->height(), 16.0 / 9.0, 0.02);
  // Both samples lie two pixels inside their edge, at a quarter of the height. Surround grey (38)
  // would pass the red and green limits on the right, but its blue is far below the 168 needed
  // there.
  const int w = last->width(), h = last->height();
  const Rgb left = rgbAt(*last, 2, h / 4), right = rgbAt(*last, w - 3, h / 4);
  EXPECT_NEAR(left.r, 192, 24);
  EXPECT_NEAR(left.g, 192, 24);
  EXPECT_NEAR(left.b, 192, 24);
  EXPECT_LT(right.r, 40);
  EXPECT_LT(right.g, 40);
  EXPECT_NEAR(right.b, 192, 24);
  const Rgb corner = rgbAt(*last, 2, h - 3);
  EXPECT_LT(corner.g, 30) << "the picture's dark foot, not the surround";

  host.command("quit");
  // The result is a raw wait status, hence the macros. It is empty when the host had to be killed,
  // so a hang fails the assertion instead of looking like an exit.
  const auto status = host.waitForExit(15);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(ModelHost, ReadsCommandsUntilQuitAndKeepsRunningWithoutInput) {
  const char* display = testDisplay();
  if (!display) GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";
  ModelHost host(VORNE_MONITOR_EXECUTABLE, display, freePort(), "Command Host");
  ASSERT_TRUE(host.running()) << host.spawnError();
  ASSERT_TRUE(host.waitForStatus("等待剪辑软件打开", 10));

  // The capital matters: this spelling must be refused as unknown, while "premiere" below is
  // accepted without an error.
  host.command("select Premiere");
  EXPECT_TRUE(host.waitForErrorLine("vorne-monitor: unknown editor \"Premiere\"", 5));
  host.command("hello");
  EXPECT_TRUE(host.waitForErrorLine("vorne-monitor: unknown command \"hello\"", 5));
  host.command("select premiere");  // not running: nothing changes, no error
  host.closeInput();
  // End of input stops only the reading of commands.
  EXPECT_TRUE(host.keepsRunningFor(1.5));
  // The wait for this status above guarantees at least one entry, so back() is valid. As the last
  // entry, it shows that no command changed the status.
  EXPECT_EQ(host.statusLines().back(), "等待剪辑软件打开");
  // With the input closed, "quit" can no longer be sent, so a signal ends the host.
  host.signal(SIGTERM);
  const auto status = host.waitForExit(15);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(ModelHost, SignalsShutDownInOrder) {
  const char* display = testDisplay();
  if (!display) GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";
  // Each signal gets a host of its own, since the first one ends it.
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    ModelHost host(VORNE_MONITOR_EXECUTABLE, display, freePort(), "Signal Host");
    ASSERT_TRUE(host.running()) << host.spawnError();
    ASSERT_TRUE(host.waitForStatus("等待剪辑软件打开", 10));
    host.closeInput();
    // Gives the host time to notice the end of its input, so that the signal arrives at a host
    // that is already running without it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host.signal(signal);
    const auto status = host.waitForExit(15);
    ASSERT_TRUE(status);
    // A process killed by the signal itself would fail WIFEXITED, so this passes only if the host
    // handled the signal and exited normally.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
}

TEST(ModelHost, AMissingWindowIsReportedAsTyped) {
  const char* display = testDisplay();
  if (!display) GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";
  // The same id written twice: 0x7ffffff0 is 2147483632. The message must repeat the spelling
  // given, not a converted form.
  for (const std::string typed : {"0x7ffffff0", "2147483632"}) {
    ModelHost host(VORNE_MONITOR_EXECUTABLE, display, freePort(), "Window Host",
                   {"--window", typed});
    ASSERT_TRUE(host.running()) << host.spawnError();
    EXPECT_TRUE(host.waitForErrorLine(
        "vorne-monitor: window " + typed + " is not among the capturable windows", 10));
    // No command or signal is sent: the host must end by itself, with status 1.
    const auto status = host.waitForExit(10);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  }
}

// The streamed editor quits while a client watches: the client is told what the host
// waits for, and so is a client that comes afterwards, before any picture exists.
TEST(ModelHost, ClientsHearWhatTheHostWaitsForOnceTheEditorQuits) {
  const char* display = testDisplay();
  if (!display) GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";
  // Held by pointer so that the editor can be ended in the middle of the test.
  auto editor = std::make_unique<DemoEditor>(
      VORNE_DEMO_EDITOR_EXECUTABLE, display,
      std::vector<std::string>{"jianying", "--size", "1000x600", "--position", "60,60"});
  ASSERT_FALSE(editor->window().empty());
  const uint16_t port = freePort();
  ModelHost host(VORNE_MONITOR_EXECUTABLE, display, port, "Waiting Host");
  ASSERT_TRUE(host.running()) << host.spawnError();
  ASSERT_TRUE(host.waitForStatus(kReady, 20)) << joinedLines(host.statusLines());
  {
    // The inner block ends this client's life before the late one tries to join.
    WatchingClient watching;
    ASSERT_TRUE(watching.join(port, "Watching iPad"));
    ASSERT_TRUE(watching.next(15)) << "no picture";
    // Taken before the editor goes, so that the wait below is tied to notes that follow and not to
    // earlier ones.
    const std::size_t notes = watching.noteCount();
    editor.reset();
    ASSERT_TRUE(host.waitForStatus(kWaitingForEditor, 15)) << joinedLines(host.statusLines());
    EXPECT_TRUE(watching.waitForNote(kWaitingForEditor, 10, notes))
        << joinedLines(watching.notes());
  }
  WireClient late;
  bool told = false;
  // The watcher's departure may still be on its way to the host: it is busy until then.
  for (int attempt = 0; attempt < 20 && !told; ++attempt) {
    // A new connection for each attempt. One that gets no reply within 3 s, or a reply other than
    // accepted, is dropped at the end of the iteration and tried again after 200 ms.
    WireClient candidate;
    ASSERT_TRUE(candidate.connectTo(port, 5));
    candidate.hello("Late iPad");
    auto reply = candidate.next(3);
    if (!reply || reply->kind != Wire::Kind::accepted) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // The very next packet after acceptance must be the status, so a late client learns the reason
    // without waiting for a picture.
    auto status = candidate.next(3);
    ASSERT_TRUE(status) << "no packet after accepted";
    ASSERT_EQ(status->kind, Wire::Kind::status);
    const auto decoded = Wire::decodeVideoStatus(status->data);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->sourceMessage, std::string(kWaitingForEditor));
    told = true;
  }
  // Without this check, a run in which no attempt was admitted would pass without having tested
  // anything.
  EXPECT_TRUE(told);
  host.command("quit");
  const auto status = host.waitForExit(15);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Another program holds the port: the host keeps saying that it retries and never that
// it is ready, until the port is free.
TEST(ModelHost, APortTakenByAnotherProgramKeepsTheRetryText) {
  const char* display = testDisplay();
  if (!display) GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";
  const uint16_t port = freePort();
  // The port must be occupied before the host starts, or the host could bind it at once.
  const int holder = vorne::testing::portHolder(port);
  ASSERT_GE(holder, 0);

  DemoEditor editor(VORNE_DEMO_EDITOR_EXECUTABLE, display,
                    {"jianying", "--size", "1000x600", "--position", "60,60"});
  ASSERT_FALSE(editor.window().empty());
  ModelHost host(VORNE_MONITOR_EXECUTABLE, display, port, "Blocked Host");
  ASSERT_TRUE(host.running()) << host.spawnError();
  ASSERT_TRUE(host.waitForStatusPrefix("连接重试中 · ", 20)) << joinedLines(host.statusLines());
  // The port and the way out, not only the system's words.
  EXPECT_TRUE(host.waitForStatus("连接重试中 · 端口 " + std::to_string(port) +
                                     " 已被其他程序占用 · 关闭那个程序，或用 --port 选另一个端口",
                                 1))
      << joinedLines(host.statusLines());
  // Several retries, 2 s apart.
  EXPECT_TRUE(host.waitForDiagnostic("VORNE_SWITCH editor=jianying stage=first-capture", 1));
  // Seven seconds leave room for about three retries at 2 s intervals.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  auto statuses = host.statusLines();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), std::string(kReady)), 0)
      << joinedLines(statuses);
  const auto first = std::find_if(statuses.begin(), statuses.end(), [](const std::string& s) {
    return s.rfind("连接重试中 · ", 0) == 0;
  });
  ASSERT_NE(first, statuses.end());
  // The first retry line must also be the last status. Had a later retry printed its text again,
  // the distance would be 2, so this also shows that repeated failures add no lines.
  EXPECT_EQ(std::distance(first, statuses.end()), 1) << joinedLines(statuses);

  ::close(holder);
  // No ready line was present in the check above, so a match here comes from after it, once a
  // retry gets the released port.
  EXPECT_TRUE(host.waitForStatus(kReady, 15)) << joinedLines(host.statusLines());
  host.command("quit");
  const auto status = host.waitForExit(15);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}
