// The headless host end to end: the real executable streaming the test pattern over
// loopback to a client that speaks the wire bytes and decodes what arrives.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "tests/app/EditorScenarioHarness.h"
#include "tests/app/ModelHostHarness.h"
#include "tests/app/WireTestClient.h"
#include "tests/support/Rgb.h"
#include "tools/common/H264Decoder.h"

using namespace vorne;
using namespace vorne::test;

using vorne::testing::Rgb;
using vorne::testing::rgbAt;

namespace {

class HeadlessHost : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = freePort();
    ChildProcessOptions options;
    options.executable = VORNE_MONITOR_EXECUTABLE;
    options.arguments = {"--headless",          "--test-pattern", "--port",
                         std::to_string(port_), "--name",         "Test Host"};
    options.standardOutput = ChildProcessOptions::Stream::devNull;
    options.standardError = ChildProcessOptions::Stream::inherit;
    options.parentDeathSignal = SIGKILL;
    std::string error;
    host_ = ChildProcess::spawn(options, &error);
    ASSERT_TRUE(host_) << error;
  }
  void TearDown() override {
    if (!host_) return;
    host_->sendSignal(SIGTERM);
    const int status = host_->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  // Connects, says hello and returns once accepted.
  void admit(WireClient& client, const std::string& name) {
    ASSERT_TRUE(client.admittedAs(port_, name));
  }

  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> host_;
};

// The block is the only white in the black foot of the pattern.
int blockLeftEdge(const PixelBuffer& bgra, int row) {
  for (int x = 0; x < bgra.width(); ++x)
    if (rgbAt(bgra, x, row).g > 200) return x;
  return -1;
}

}  // namespace

TEST_F(HeadlessHost, StreamsTheTestPatternAndFollowsQualityRequests) {
  WireClient client;
  admit(client, "Pattern Viewer");
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);

  // Status before the first media packet, and the first media packet is a keyframe.
  auto first = client.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Wire::Kind::status);
  auto media = client.nextMedia();
  ASSERT_TRUE(media);
  EXPECT_EQ(media->kind, Wire::Kind::keyframe);

  std::vector<PixelBufferRef> pictures;
  for (int i = 0; i < 20 && media; ++i, media = client.nextMedia()) {
    for (auto& picture : decoder->decode(media->data)) pictures.push_back(picture.toBGRA());
  }
  ASSERT_GE(pictures.size(), 15u);
  EXPECT_EQ(decoder->decodeErrors(), 0);
  const PixelBuffer& picture = *pictures.back();
  ASSERT_EQ(picture.width(), 1920);
  ASSERT_EQ(picture.height(), 1080);
  // The eight bars in their sRGB colours; 12 levels of tolerance covers the encoder's
  // error on flat colour at 5 Mbit/s with room to spare (measured: at most 4).
  const Rgb bars[8] = {{255, 255, 255}, {255, 217, 0}, {0, 255, 255}, {0, 255, 0},
                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  for (int bar = 0; bar < 8; ++bar) {
    const Rgb got = rgbAt(picture, bar * 240 + 120, 400);
    EXPECT_NEAR(got.r, bars[bar].r, 12) << "bar " << bar;
    EXPECT_NEAR(got.g, bars[bar].g, 12) << "bar " << bar;
    EXPECT_NEAR(got.b, bars[bar].b, 12) << "bar " << bar;
  }
  const Rgb foot = rgbAt(picture, 5, 1075);
  EXPECT_LT(foot.r + foot.g + foot.b, 36);
  // The block moves between the first and the last picture.
  const int earlier = blockLeftEdge(*pictures.front(), 937);
  const int later = blockLeftEdge(*pictures.back(), 937);
  EXPECT_GE(earlier, 0);
  EXPECT_GE(later, 0);
  EXPECT_NE(earlier, later);

  // light: a keyframe at 1280 × 720; ultra: back to 1920 × 1080.
  for (auto [level, width, height] : {std::tuple{1, 1280, 720}, std::tuple{4, 1920, 1080}}) {
    const uint8_t raw = static_cast<uint8_t>(level);
    client.send(Wire::Kind::quality, std::span(&raw, 1));
    bool switched = false;
    for (int i = 0; i < 90 && !switched; ++i) {
      auto packet = client.nextMedia();
      ASSERT_TRUE(packet);
      for (auto& decoded : decoder->decode(packet->data)) {
        if (decoded.width() == width && decoded.height() == height) {
          EXPECT_EQ(packet->kind, Wire::Kind::keyframe);
          switched = true;
        }
      }
    }
    EXPECT_TRUE(switched) << "no " << width << "x" << height << " picture";
  }
}

TEST_F(HeadlessHost, TurnsAwayASecondClientAndServesTheNextOneAfterTheFirstLeaves) {
  WireClient first;
  admit(first, "First");
  ASSERT_TRUE(first.nextMedia());

  WireClient second;
  ASSERT_TRUE(second.connectTo(port_, 5));
  second.hello("Second");
  auto busy = second.next(3);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->kind, Wire::Kind::busy);
  EXPECT_FALSE(second.next(3));
  EXPECT_TRUE(second.closed());
  // The first client streams on.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(first.nextMedia());

  first.disconnect();
  WireClient third;
  // The host notices the departure and is free again.
  bool admitted = false;
  for (int attempt = 0; attempt < 20 && !admitted; ++attempt) {
    WireClient candidate;
    ASSERT_TRUE(candidate.connectTo(port_, 5));
    candidate.hello("Third");
    auto reply = candidate.next(3);
    if (reply && reply->kind == Wire::Kind::accepted) {
      auto media = candidate.nextMedia();
      ASSERT_TRUE(media);
      EXPECT_EQ(media->kind, Wire::Kind::keyframe);
      admitted = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  EXPECT_TRUE(admitted);
}

namespace {

extern "C" char** environ;

// A pipe of one page that is full: the host's first write to it would wait for a reader.
class StalledPipe {
 public:
  StalledPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, 4096);
    const int flags = ::fcntl(write_, F_GETFL);
    ::fcntl(write_, F_SETFL, flags | O_NONBLOCK);
    while (::write(write_, "\n", 1) > 0) {
    }
    ::fcntl(write_, F_SETFL, flags);
  }
  ~StalledPipe() {
    closeWriteEnd();
    if (reader_.joinable()) reader_.join();
    if (read_ >= 0) ::close(read_);
  }
  int writeEnd() const { return write_; }
  // Ours closed once the host holds its copy.
  void closeWriteEnd() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
  }
  // From now on the pipe is read; lines are collected (the filler's empty lines skipped).
  void startReading() {
    reader_ = std::thread([this] {
      std::string pending;
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(read_, chunk, sizeof chunk)) > 0) {
        pending.append(chunk, std::size_t(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          std::lock_guard lock(mutex_);
          if (end > 0) lines_.push_back(pending.substr(0, end));
          pending.erase(0, end + 1);
        }
      }
    });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool hasLineStarting(const std::string& prefix) const {
    for (const auto& line : lines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  int read_ = -1, write_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The host with the given descriptors as its standard streams (-1: /dev/null).
class HostOnDescriptors {
 public:
  HostOnDescriptors(std::vector<std::string> arguments, int in, int out, int err,
                    const std::string& display = "") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int sources[3] = {in, out, err};
    for (int i = 0; i < 3; ++i) {
      if (sources[i] >= 0)
        posix_spawn_file_actions_adddup2(&actions, sources[i], targets[i]);
      else
        posix_spawn_file_actions_addopen(&actions, targets[i], "/dev/null", O_RDWR, 0);
    }
    std::vector<std::string> argv = {VORNE_MONITOR_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> environment = {"DISPLAY=" + display};
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("DISPLAY=", 0) != 0) environment.push_back(*e);
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawn(&pid_, VORNE_MONITOR_EXECUTABLE, &actions, nullptr, args.data(), env.data()) !=
        0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~HostOnDescriptors() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void signal(int number) { ::kill(pid_, number); }
  std::optional<int> waitForExit(double seconds) {
    vorne::testing::eventually(
        [&] {
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
          return status_.has_value();
        },
        seconds, std::chrono::milliseconds(20));
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool exitedCleanly(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace

// Nobody reads the host's standard output: it streams at its rate all the same, tells
// how many lines it dropped once the reader comes back, and stops in order.
TEST(HeadlessHostOutput, AStalledStandardOutputStopsNeitherTheStreamNorTheQuit) {
  StalledPipe output;
  const uint16_t port = freePort();
  HostOnDescriptors host(
      {"--headless", "--test-pattern", "--port", std::to_string(port), "--name", "Stalled Host"},
      -1, output.writeEnd(), -1);
  ASSERT_TRUE(host.started());
  output.closeWriteEnd();

  WireClient client;
  ASSERT_TRUE(client.admittedAs(port, "Patient Viewer")) << "the host never listened";
  // 30 pictures a second; a host that waits on its output gets through a handful.
  int media = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (media < 120 && std::chrono::steady_clock::now() < until)
    media += bool(client.nextMedia(2));
  EXPECT_GE(media, 120);

  output.startReading();
  // What the stall held back comes in order (dropped lines would be counted where they
  // are missing), and the statistics line every 2 s.
  EXPECT_TRUE(
      vorne::testing::eventually([&] { return output.hasLineStarting("VORNE_SEND "); }, 10));
  const auto lines = output.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("VORNE_BACKGROUND started", 0), 0u) << lines.front();

  host.signal(SIGTERM);
  const auto status = host.waitForExit(10);
  EXPECT_TRUE(exitedCleanly(status)) << (status ? *status : -1);
}

// Neither of its outputs is read: "quit" still ends the model host in order, well within
// its shutdown deadline.
TEST(HeadlessHostOutput, StalledOutputsDoNotHoldUpTheQuit) {
  StalledPipe output, errors;
  int input[2];
  ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
  const uint16_t port = freePort();
  HostOnDescriptors host({"--headless", "--port", std::to_string(port), "--name", "Quiet Host"},
                         input[0], output.writeEnd(), errors.writeEnd());
  ASSERT_TRUE(host.started());
  ::close(input[0]);
  output.closeWriteEnd();
  errors.closeWriteEnd();

  ASSERT_EQ(::write(input[1], "select jianying\nquit\n", 21), 21);
  const auto status = host.waitForExit(5);
  EXPECT_TRUE(exitedCleanly(status)) << (status ? *status : -1);
  ::close(input[1]);
}

// A line longer than a command may be is dropped whole, with one report, however long.
TEST(HeadlessHostInput, AnOverlongLineIsOneIgnoredLineAndNothingInItsTailRuns) {
  ModelHost host(VORNE_MONITOR_EXECUTABLE, "", freePort(), "Flooded Host", {}, false);
  ASSERT_TRUE(host.running()) << host.spawnError();
  ASSERT_TRUE(host.answersCommands());
  const std::string report = "vorne-monitor: a command line longer than 4096 bytes was ignored";
  auto reports = [&] {
    int count = 0;
    for (const auto& line : host.errorLines()) count += line == report;
    return count;
  };

  host.command(std::string(8192, 'A') + "quit");
  ASSERT_TRUE(host.answersCommands());
  EXPECT_TRUE(host.keepsRunningFor(0.5)) << "the tail of the long line was taken for quit";
  EXPECT_EQ(reports(), 1);

  host.command(std::string(1024 * 1024, 'A'));
  ASSERT_TRUE(host.answersCommands(20));
  EXPECT_EQ(reports(), 2);

  host.command("quit");
  EXPECT_TRUE(exitedCleanly(host.waitForExit(10)));
}

// A taken port is handled as in the other modes: the text names the port and --port, the
// host keeps trying every 2 s and serves once the port is free, rather than exiting.
TEST(HeadlessHostPort, ATakenPortIsRetriedUntilFree) {
  const uint16_t port = freePort();
  const int holder = vorne::testing::portHolder(port);
  ASSERT_GE(holder, 0);

  ModelHost host(VORNE_MONITOR_EXECUTABLE, "", port, "Pattern Host", {"--test-pattern"});
  ASSERT_TRUE(host.running()) << host.spawnError();
  const std::string retry = "连接重试中 · 端口 " + std::to_string(port) +
                            " 已被其他程序占用 · 关闭那个程序，或用 --port 选另一个端口";
  ASSERT_TRUE(host.waitForStatus(retry, 20)) << joinedLines(host.statusLines());
  const std::size_t first = host.errorLineCount();
  EXPECT_TRUE(host.waitForStatus(retry, 5, first)) << "tried once only";
  EXPECT_TRUE(host.keepsRunningFor(1));

  ::close(holder);
  EXPECT_TRUE(host.waitForStatus("已就绪 · 等待 iPad 自动连接", 15))
      << joinedLines(host.statusLines());
  WireClient client;
  EXPECT_TRUE(client.admittedAs(port, "Late Viewer"));
  host.signal(SIGTERM);
  const auto status = host.waitForExit(15);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// Without an X server nothing can be captured, and no permission would change that: the
// host says so, with the display it tried, instead of asking for a permission.
TEST(HeadlessHostDisplay, WithoutAnXServerItSaysSoRatherThanAskForPermission) {
  struct Case {
    const char* display;
    std::string expected;
  };
  const Case cases[] = {
      {":7391", "连接不到 X 显示 :7391 · 请在图形桌面中启动或设置 DISPLAY"},
      {"", "未设置 DISPLAY，连接不到 X 显示 · 请在图形桌面中启动或设置 DISPLAY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    ModelHost host(VORNE_MONITOR_EXECUTABLE, c.display, freePort(), "No Display Host");
    ASSERT_TRUE(host.running()) << host.spawnError();
    EXPECT_TRUE(host.waitForStatus(c.expected, 20)) << joinedLines(host.statusLines());
    for (const auto& line : host.statusLines())
      EXPECT_EQ(line.find("录屏权限"), std::string::npos) << line;
    host.command("quit");
    EXPECT_TRUE(host.waitForExit(15));
  }
}

// No mDNS daemon answers (avahi-daemon stopped): the host still serves, and instead of
// "waiting for the iPad to connect by itself" it gives the port (and the addresses, of
// which the test namespace has none) to type in.
TEST(HeadlessHostDiscovery, WithoutAnMdnsDaemonItSaysWhatToTypeIn) {
  const uint16_t port = freePort();
  ModelHost host(VORNE_MONITOR_EXECUTABLE, "", port, "Manual Host", {"--test-pattern"}, true,
                 {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/vorne-test-bus"});
  ASSERT_TRUE(host.running()) << host.spawnError();
  ASSERT_TRUE(host.waitForStatusPrefix("已就绪 · 自动发现不可用 · ", 20))
      << joinedLines(host.statusLines());
  const std::string shown = host.statusLines().back();
  const std::string tail = "，端口 " + std::to_string(port);
  ASSERT_GE(shown.size(), tail.size());
  EXPECT_EQ(shown.substr(shown.size() - tail.size()), tail) << shown;
  const auto statuses = host.statusLines();
  EXPECT_EQ(
      std::count(statuses.begin(), statuses.end(), std::string("已就绪 · 等待 iPad 自动连接")), 0);
  WireClient client;
  EXPECT_TRUE(client.admittedAs(port, "Typed-In Viewer")) << "TCP serves without mDNS";
  host.signal(SIGTERM);
  EXPECT_TRUE(host.waitForExit(15));
}
