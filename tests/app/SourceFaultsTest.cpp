// The real headless host while its sources break underneath it: the captured editor killed,
// the X server killed or stopped, the clean-feed helper killed, Resolve's scripting tool
// stopped or killed. Each time the host says what happened, retries where it should, never
// hangs or crashes, and leaves no monitor of its own behind.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/CleanFeedDisplay.h"
#include "tests/app/FaultHarness.h"
#include "tests/app/ModelHostHarness.h"
#include "tests/app/WireTestClient.h"
#include "tests/support/Eventually.h"

using namespace vorne;
using namespace vorne::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDevice = "Fault iPad";
const std::string kStreaming = std::string("正在监看 · ") + kDevice;
const std::string kCleanFeed = kCleanFeedName;

std::string environmentOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

pid_t hostPid(const std::string& name) {
  return waitForProcess([&] { return childWithArguments(::getpid(), {"--name", name}); }, 5);
}

// A connected client that keeps taking media packets on a thread of its own, as a tablet
// would, so the host streams without back-pressure.
class StreamingClient {
 public:
  bool connect(uint16_t port) {
    if (!client_.admittedAs(port, kDevice)) return false;
    thread_ = std::thread([this] {
      auto pinged = Clock::now();
      while (!stop_ && !client_.closed()) {
        if (client_.nextMedia(0.2)) ++media_;  // acknowledged there
        // A tablet pings while no picture comes, so the host never takes it for gone.
        if (Clock::now() - pinged > std::chrono::seconds(1)) {
          client_.send(Wire::Kind::ping);
          pinged = Clock::now();
        }
      }
    });
    return true;
  }
  ~StreamingClient() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // True when media keeps arriving: `count` more packets within `seconds`.
  bool receivesMedia(int count, double seconds) {
    const int start = media_;
    return vorne::testing::eventually([&] { return media_ - start >= count; }, seconds);
  }

 private:
  WireClient client_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> media_{0};
};

// The host comes up ready within `readySeconds`, takes `client` and streams to it.
::testing::AssertionResult streamsTo(ModelHost& host, StreamingClient& client, uint16_t port,
                                     double readySeconds) {
  if (!host.waitForStatus("已就绪 · 等待 iPad 自动连接", readySeconds))
    return ::testing::AssertionFailure()
           << "never ready: " << ::testing::PrintToString(host.statusLines());
  if (!client.connect(port)) return ::testing::AssertionFailure() << "not admitted";
  if (!host.waitForStatus(kStreaming, 10))
    return ::testing::AssertionFailure()
           << "not streaming: " << ::testing::PrintToString(host.statusLines());
  return ::testing::AssertionSuccess();
}

bool exitedWith(const std::optional<int>& status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

}  // namespace

// Jianying's player window is the captured source: killing the editor closes it.
TEST(SourceFaults, AKilledEditorIsWaitedForAndCapturedAgain) {
  const std::string display = environmentOrEmpty("VORNE_TEST_XVFB_DISPLAY");
  if (display.empty()) GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";
  const std::vector<std::string> jianying = {"jianying", "--size", "1000x600", "--position",
                                             "60,60"};
  auto editor = std::make_unique<DemoEditor>(VORNE_DEMO_EDITOR_EXECUTABLE, display, jianying);
  ASSERT_FALSE(editor->window().empty());

  const uint16_t port = freePort();
  ModelHost host(VORNE_MONITOR_EXECUTABLE, display, port, "Editor Fault Host");
  ASSERT_TRUE(host.running()) << host.spawnError();
  StreamingClient client;
  ASSERT_TRUE(streamsTo(host, client, port, 20));
  ASSERT_TRUE(client.receivesMedia(10, 10));

  const pid_t editorPid = childWithArguments(::getpid(), {"jianying", "--size", "1000x600"});
  ASSERT_NE(editorPid, 0);
  const std::size_t before = host.errorLineCount();
  ASSERT_EQ(::kill(editorPid, SIGKILL), 0);
  // Gone editor, gone source: the host says it waits for one, and keeps the client.
  EXPECT_TRUE(host.waitForStatus("等待剪辑软件打开", 10, before));
  editor.reset();
  EXPECT_TRUE(host.answersCommands()) << "the host outlives its editor";

  const std::size_t again = host.errorLineCount();
  editor = std::make_unique<DemoEditor>(VORNE_DEMO_EDITOR_EXECUTABLE, display, jianying);
  ASSERT_FALSE(editor->window().empty());
  EXPECT_TRUE(host.waitForStatus(kStreaming, 20, again)) << "the restarted editor streams";
  EXPECT_TRUE(client.receivesMedia(10, 10));

  host.command("quit");
  EXPECT_TRUE(exitedWith(host.waitForExit(15), 0));
}

// The X server dies under a streaming host.
TEST(SourceFaults, AKilledXServerIsReportedAndTheHostEndsCleanly) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  auto server = PrivateXServer::start(PrivateXServer::Kind::xvfb);
  ASSERT_TRUE(server) << "Xvfb did not start";
  DemoEditor editor(VORNE_DEMO_EDITOR_EXECUTABLE, server->display(),
                    {"jianying", "--size", "1000x600", "--position", "60,60"});
  ASSERT_FALSE(editor.window().empty());
  const uint16_t port = freePort();
  ModelHost host(VORNE_MONITOR_EXECUTABLE, server->display(), port, "X Fault Host");
  ASSERT_TRUE(host.running()) << host.spawnError();
  StreamingClient client;
  ASSERT_TRUE(streamsTo(host, client, port, 20));

  const std::size_t before = host.errorLineCount();
  server->kill();
  // Without a display there is nothing to capture, and no permission would help: the host
  // names the display it cannot reach.
  EXPECT_TRUE(host.waitForStatus(
      "连接不到 X 显示 " + server->display() + " · 请在图形桌面中启动或设置 DISPLAY", 10, before))
      << "statuses: " << ::testing::PrintToString(host.statusLines());
  EXPECT_TRUE(host.answersCommands()) << "the host outlives its X server";
  const auto at = Clock::now();
  host.command("quit");
  EXPECT_TRUE(exitedWith(host.waitForExit(15), 0));
  EXPECT_LT(Clock::now() - at, std::chrono::seconds(5));
}

// Quitting while the X server does not answer: the clean-feed helper cannot remove its
// monitor, so the shutdown hangs on it. Each way to end the host ends it within the
// shutdown deadline (10 s) and a margin, and a second SIGINT at once.
TEST(SourceFaults, EndsWithinTheDeadlineWhileTheXServerIsStopped) {
  if (::access("/usr/bin/Xorg", X_OK) != 0) GTEST_SKIP() << "Xorg is not installed";
  enum class End { quit, terminate, interrupt, interruptTwice };
  for (End end : {End::quit, End::terminate, End::interrupt, End::interruptTwice}) {
    SCOPED_TRACE(int(end));
    auto server = PrivateXServer::start(PrivateXServer::Kind::xorgDummy);
    ASSERT_TRUE(server) << "Xorg did not start";
    auto editor = std::make_unique<DemoEditor>(
        VORNE_DEMO_EDITOR_EXECUTABLE, server->display(),
        std::vector<std::string>{"premiere", "--monitor", kCleanFeed, "--fps", "15"}, false);
    const uint16_t port = freePort();
    ModelHost host(VORNE_MONITOR_EXECUTABLE, server->display(), port, "Stopped X Host");
    ASSERT_TRUE(host.running()) << host.spawnError();
    StreamingClient client;
    ASSERT_TRUE(streamsTo(host, client, port, 30));

    server->pause();
    const auto at = Clock::now();
    switch (end) {
      case End::quit:
        host.command("quit");
        break;
      case End::terminate:
        host.signal(SIGTERM);
        break;
      case End::interrupt:
        host.signal(SIGINT);
        break;
      case End::interruptTwice:
        host.signal(SIGINT);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        host.signal(SIGINT);
        break;
    }
    const auto status = host.waitForExit(20);
    const auto took = Clock::now() - at;
    ASSERT_TRUE(status) << "the host did not end";
    if (end == End::interruptTwice) {
      EXPECT_TRUE(exitedWith(status, 130)) << *status;
      EXPECT_LT(took, std::chrono::seconds(3));
    } else {
      // An orderly end, or the deadline's: both say so.
      EXPECT_TRUE(exitedWith(status, 0) || exitedWith(status, 1)) << *status;
      if (exitedWith(status, 1)) {
        EXPECT_TRUE(host.waitForErrorLine("vorne-monitor: shutdown did not finish within", 1));
      }
      EXPECT_LT(took, std::chrono::seconds(13));
    }
    // The editor ends with its server.
    server->kill();
    editor.reset();
  }
}

// The helper holding "VORNE Clean Feed" is killed while Premiere Pro's clean feed streams.
TEST(SourceFaults, AKilledCleanFeedHelperLeavesNoMonitorBehind) {
  const std::string display = environmentOrEmpty("VORNE_TEST_XORG_DISPLAY");
  if (display.empty()) GTEST_SKIP() << "needs VORNE_TEST_XORG_DISPLAY (scripts/with-test-env.sh)";
  DemoEditor editor(VORNE_DEMO_EDITOR_EXECUTABLE, display,
                    {"premiere", "--monitor", kCleanFeed, "--fps", "15"}, false);
  const std::string screen = screenSize(display);
  ASSERT_FALSE(screen.empty());
  const uint16_t port = freePort();
  const std::string name = "Helper Fault Host";
  {
    ModelHost host(VORNE_MONITOR_EXECUTABLE, display, port, name);
    ASSERT_TRUE(host.running()) << host.spawnError();
    StreamingClient client;
    ASSERT_TRUE(streamsTo(host, client, port, 30));

    const pid_t hostProcess = hostPid(name);
    ASSERT_NE(hostProcess, 0);
    const pid_t helper = waitForProcess(
        [&] { return childWithArguments(hostProcess, {"--virtual-display-helper"}); }, 5);
    ASSERT_NE(helper, 0);
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    EXPECT_TRUE(host.keepsRunningFor(2));
    // The monitor belongs to the X server and outlives its helper, so the picture goes on.
    EXPECT_TRUE(client.receivesMedia(10, 10));
    EXPECT_EQ(host.statusLines().back(), kStreaming);

    host.command("quit");
    EXPECT_TRUE(exitedWith(host.waitForExit(20), 0));
  }
  const auto monitors = listMonitors(display);
  ASSERT_TRUE(monitors);
  EXPECT_EQ(monitors->find(kCleanFeed), std::string::npos) << *monitors;
  EXPECT_EQ(screenSize(display), screen) << "the screen is back at its size";
}

// Resolve's scripting tool stalls (SIGSTOP) or dies (SIGKILL) while Resolve's clean feed
// streams: the host replaces it and the picture goes on, with nothing shown to the user.
TEST(SourceFaults, AStalledOrKilledFuscriptIsReplaced) {
  const std::string display = environmentOrEmpty("VORNE_TEST_XORG_DISPLAY");
  if (display.empty()) GTEST_SKIP() << "needs VORNE_TEST_XORG_DISPLAY (scripts/with-test-env.sh)";
  if (::access("/usr/bin/lua5.4", X_OK) != 0) GTEST_SKIP() << "lua5.4 is not installed";
  const auto timeline = std::filesystem::temp_directory_path() /
                        ("vorne-fault-timeline-" + std::to_string(::getpid()));
  std::ofstream(timeline) << "1920x1080\n";
  ::setenv("VORNE_STUB_TIMELINE_FILE", timeline.c_str(), 1);

  DemoEditor editor(VORNE_DEMO_EDITOR_EXECUTABLE, display,
                    {"resolve", "--monitor", kCleanFeed, "--fps", "15"}, false);
  const uint16_t port = freePort();
  {
    ModelHost host(VORNE_MONITOR_EXECUTABLE, display, port, "Fuscript Fault Host",
                   {"--fuscript", VORNE_FAKE_FUSCRIPT});
    ASSERT_TRUE(host.running()) << host.spawnError();
    StreamingClient client;
    ASSERT_TRUE(streamsTo(host, client, port, 30));

    auto line = host.waitForDiagnostic("VORNE_PICTURE_HELPER pid=", 10);
    ASSERT_TRUE(line) << "the tool was never started";
    for (int signal : {SIGSTOP, SIGKILL}) {
      SCOPED_TRACE(signal);
      const pid_t tool = std::stoi(line->substr(line->find('=') + 1));
      const std::size_t from = host.diagnosticLineCount();
      const std::size_t statuses = host.statusLines().size();
      ASSERT_EQ(::kill(tool, signal), 0);
      // Past the 2 s heartbeat limit a stalled tool is killed; a dead one is noticed on the
      // next tick. Either way a new one starts.
      auto next = host.waitForDiagnostic("VORNE_PICTURE_HELPER pid=", 8, from);
      ASSERT_TRUE(next) << "no new tool after the old one "
                        << (signal == SIGSTOP ? "stalled" : "died");
      EXPECT_NE(*next, *line);
      EXPECT_TRUE(waitForProcess([&] { return processGone(tool) ? 1 : 0; }, 3))
          << "the old tool is still there";
      EXPECT_TRUE(client.receivesMedia(10, 10));
      EXPECT_EQ(host.statusLines().size(), statuses) << "nothing shown to the user";
      line = next;
    }
    host.command("quit");
    EXPECT_TRUE(exitedWith(host.waitForExit(20), 0));
  }
  ::unsetenv("VORNE_STUB_TIMELINE_FILE");
  std::filesystem::remove(timeline);
  const auto monitors = listMonitors(display);
  ASSERT_TRUE(monitors);
  EXPECT_EQ(monitors->find(kCleanFeed), std::string::npos) << *monitors;
}
