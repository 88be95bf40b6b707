// The real host executable (headless, test pattern) against clients that misbehave on the
// wire. After every kind of abuse the host must still run, hold no more descriptors than
// before, and admit a fresh client that streams at the rate it streamed at first.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "tests/abuse/AbuseClient.h"
#include "tests/support/Eventually.h"

using namespace vorne;
using namespace vorne::abuse;

namespace {

using vorne::testing::freePort;

int descriptorCount(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count;
}

// The host process with its diagnostic lines collected from its standard output.
class Host {
 public:
  explicit Host(const std::string& name) : port_(freePort()) {
    ChildProcessOptions options;
    options.executable = VORNE_MONITOR_EXECUTABLE;
    options.arguments = {"--headless",          "--test-pattern", "--port",
                         std::to_string(port_), "--name",         name};
    options.standardOutput = ChildProcessOptions::Stream::pipe;
    options.standardError = ChildProcessOptions::Stream::inherit;
    options.parentDeathSignal = SIGKILL;
    std::string error;
    process_ = ChildProcess::spawn(options, &error);
    if (!process_) {
      error_ = error;
      return;
    }
    reader_ = std::thread([this, fd = process_->takeStandardOutput()] {
      std::string pending;
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
          std::lock_guard lock(mutex_);
          lines_.push_back(pending.substr(0, end));
          pending.erase(0, end + 1);
        }
      }
      ::close(fd);
    });
  }
  ~Host() {
    if (process_ && !process_->hasEnded()) {
      process_->sendSignal(SIGKILL);
      process_->wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return process_ != nullptr; }
  const std::string& error() const { return error_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  bool alive() { return !process_->tryWait().has_value(); }
  int descriptors() const { return descriptorCount(process_->pid()); }
  // Ends the host as the user's session would; the exit status.
  int terminate() {
    process_->sendSignal(SIGTERM);
    return process_->wait();
  }

  // Lines appear a moment after the connection ended: waits (bounded) for `atLeast`.
  std::size_t sessionLines(const std::string& reasonSuffix, std::size_t atLeast = 0) {
    std::size_t count = 0;
    vorne::testing::eventually([&] { return (count = countSessionLines(reasonSuffix)) >= atLeast; },
                               10, std::chrono::milliseconds(20));
    return count;
  }

 private:
  std::size_t countSessionLines(const std::string& reasonSuffix) {
    std::lock_guard lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.starts_with("VORNE_SESSION end ") && line.ends_with(reasonSuffix);
    });
  }

  uint16_t port_;
  std::unique_ptr<ChildProcess> process_;
  std::string error_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

constexpr double streamWindowSeconds = 2.0;

class HostAbuse : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<Host>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(host_->started()) << host_->error();
    // The first session sets the figures every later one is held to: its frame rate, and
    // the descriptors the host keeps while nobody is connected.
    auto client = admittedClient(20);
    ASSERT_TRUE(client);
    baselineFrames_ = framesIn(*client, streamWindowSeconds);
    ASSERT_GE(baselineFrames_, 10) << "the host does not stream";
    client.reset();
    ASSERT_TRUE(settledDescriptors());
    baselineDescriptors_ = host_->descriptors();
  }
  void TearDown() override {
    if (!host_ || !host_->started() || !host_->alive()) return;
    const int status = host_->terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  uint16_t port() const { return host_->port(); }

  // A client that said hello and was accepted, retried while the host is still busy with
  // the one before.
  std::unique_ptr<AbuseClient> admittedClient(double seconds = 10) {
    const auto until = AbuseClient::deadline(seconds);
    while (AbuseClient::secondsUntil(until) > 0) {
      auto client = std::make_unique<AbuseClient>(port());
      if (client->connected() && client->send(packet(kind::hello, helloJson("Fresh")))) {
        auto reply = client->next(3);
        if (reply && reply->kind == kind::accepted) return client;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }
  // A connection the host took as its candidate (a ping answered, not busy), retried while
  // the host is still busy with the one before.
  std::unique_ptr<AbuseClient> candidate(int receiveBuffer = 0, double seconds = 10) {
    const auto until = AbuseClient::deadline(seconds);
    while (AbuseClient::secondsUntil(until) > 0) {
      auto client = std::make_unique<AbuseClient>(port(), receiveBuffer);
      if (client->connected() && client->send(packet(kind::ping))) {
        auto reply = client->next(3);
        if (reply && reply->kind == kind::pong) return client;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nullptr;
  }
  // Media packets received (and acknowledged) in `seconds` after the first keyframe.
  static int framesIn(AbuseClient& client, double seconds) {
    auto first = client.nextMedia(10);
    if (!first || first->kind != kind::keyframe) return 0;
    const auto until = AbuseClient::deadline(seconds);
    int frames = 0;
    while (AbuseClient::secondsUntil(until) > 0 &&
           client.nextMedia(AbuseClient::secondsUntil(until)))
      ++frames;
    return frames;
  }
  // The connections of the abuse are gone once the count stops falling to the baseline.
  bool settledDescriptors() {
    int last = -1;
    for (int i = 0, still = 0; i < 300; ++i) {
      const int now = host_->descriptors();
      if (baselineDescriptors_ > 0 && now == baselineDescriptors_) return true;
      still = now == last ? still + 1 : 0;
      if (baselineDescriptors_ < 0 && still >= 10) return true;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void expectRecovered() {
    ASSERT_TRUE(host_->alive()) << "the host died";
    EXPECT_TRUE(settledDescriptors())
        << "descriptors: " << host_->descriptors() << ", before " << baselineDescriptors_;
    auto client = admittedClient();
    ASSERT_TRUE(client) << "a fresh client is not admitted";
    const int frames = framesIn(*client, streamWindowSeconds);
    // A shared machine's load moves the rate a little; a host that throttles or stalls a
    // client falls far below.
    EXPECT_GE(frames * 3, baselineFrames_ * 2)
        << frames << " frames where the first session had " << baselineFrames_;
  }

  // A connection of its own for each of `cases`, in turn: sends the bytes, then (when
  // `finish`) ends its sending side, and expects the host to end the connection.
  void expectEachClosed(const std::vector<Bytes>& cases, bool finish, double seconds = 5) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE("connection " + std::to_string(i));
      auto client = candidate();
      ASSERT_TRUE(client);
      client->send(cases[i]);  // may fail once the host has refused a header
      if (finish) client->finishSending();
      EXPECT_TRUE(client->waitForEnd(seconds));
    }
  }

  std::unique_ptr<Host> host_;
  int baselineFrames_ = 0;
  int baselineDescriptors_ = -1;
};

}  // namespace

TEST_F(HostAbuse, SurvivesMalformedBytes) {
  {
    SCOPED_TRACE("random bytes");
    std::mt19937 random(12);
    std::vector<Bytes> cases;
    for (int i = 0; i < 24; ++i) {
      Bytes bytes(1 + random() % 4096);
      for (auto& b : bytes) b = static_cast<uint8_t>(random());
      cases.push_back(bytes);
    }
    expectEachClosed(cases, /*finish=*/true);
    expectRecovered();
  }
  {
    SCOPED_TRACE("announced lengths at and past each kind's limit");
    const auto before = host_->sessionLines(" reason=监看消息超出限制");
    for (uint8_t k = 1; k <= 13; ++k) {
      SCOPED_TRACE("kind " + std::to_string(k));
      const uint32_t limit = k == kind::keyframe || k == kind::delta             ? 2'000'000
                             : k == kind::timedKeyframe || k == kind::timedDelta ? 2'000'008
                                                                                 : 1024;
      {
        // At the limit the payload is read; a ping after it is still answered, except
        // after a hello, which 1024 zero bytes are not.
        auto client = candidate();
        ASSERT_TRUE(client);
        Bytes bytes = header(k, limit);
        bytes.resize(bytes.size() + limit, 0);
        ASSERT_TRUE(client->send(bytes));
        client->send(packet(kind::ping));
        if (k == kind::hello) {
          EXPECT_TRUE(client->waitForEnd(5));
        } else {
          EXPECT_TRUE(client->nextOf(kind::pong, 5));
        }
      }
      {
        auto client = candidate();
        ASSERT_TRUE(client);
        client->send(header(k, limit + 1));
        EXPECT_TRUE(client->waitForEnd(5));
      }
    }
    EXPECT_EQ(host_->sessionLines(" reason=监看消息超出限制", before + 13), before + 13)
        << "one VORNE_SESSION line per refused length";
    expectRecovered();
  }
  {
    SCOPED_TRACE("truncated headers");
    const Bytes ping = packet(kind::ping);
    std::vector<Bytes> cases;
    for (std::size_t n = 1; n < 5; ++n) cases.emplace_back(ping.begin(), ping.begin() + n);
    cases.push_back({kind::hello, 0, 0, 0, 40, '{', '"'});  // and a payload cut short
    expectEachClosed(cases, /*finish=*/true);
    expectRecovered();
  }
  {
    SCOPED_TRACE("bad hellos");
    const std::string id = R"("id":"0F6B3C7E-2D4A-4E8B-9C1D-5A6F7E8D9C0B")";
    std::vector<Bytes> cases;
    const std::vector<std::string> hellos = {
        "hello",
        "",
        "[1]",
        "null",
        R"({"version":"1",)" + id + R"(,"name":"x"})",
        R"({"version":1.5,)" + id + R"(,"name":"x"})",
        R"({"version":1,)" + id + R"(,"name":5})",
        R"({"version":1,"id":"nope","name":"x"})",
        R"({"version":1,)" + id + R"(,"name":"x","timedVideo":"yes"})",
        R"({"version":1,"name":"x"})",
        R"({"version":2,)" + id + R"(,"name":"x"})",
        "{\"version\":1," + id + ",\"name\":\"\xFF\xFE\"}",
    };
    for (const auto& json : hellos) cases.push_back(packet(kind::hello, json));
    Bytes huge = header(kind::hello, 1 << 20);  // 1 MB: refused before its payload
    huge.resize(huge.size() + (1 << 20), '{');
    cases.push_back(huge);
    const auto before = host_->sessionLines(" reason=不兼容的监看版本");
    expectEachClosed(cases, /*finish=*/false);
    EXPECT_EQ(host_->sessionLines(" reason=不兼容的监看版本", before + cases.size() - 1),
              before + cases.size() - 1);
    expectRecovered();
  }
  {
    SCOPED_TRACE("unknown kinds");
    const auto before = host_->sessionLines(" reason=无法识别对端的监看协议");
    expectEachClosed({header(0, 0), header(14, 0), header(100, 3), header(255, 0)},
                     /*finish=*/false);
    EXPECT_EQ(host_->sessionLines(" reason=无法识别对端的监看协议", before + 4), before + 4);
    expectRecovered();
  }
}

TEST_F(HostAbuse, SurvivesMisbehavingClients) {
  {
    SCOPED_TRACE("acknowledgements for frames never sent");
    auto candidate = this->candidate();
    ASSERT_TRUE(candidate);
    AbuseClient& client = *candidate;
    ASSERT_TRUE(client.send(repeated(packet(kind::ack), 200)));  // before the hello
    ASSERT_TRUE(client.send(packet(kind::hello, helloJson("Acker"))));
    ASSERT_TRUE(client.send(repeated(packet(kind::ack), 2000)));
    auto accepted = client.next();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->kind, kind::accepted);
    EXPECT_GT(framesIn(client, 1.0), 0);
  }
  {
    SCOPED_TRACE("after acknowledgements for frames never sent");
    expectRecovered();
  }
  {
    SCOPED_TRACE("thousands of pings a second, pongs read");
    auto client = admittedClient();
    ASSERT_TRUE(client);
    int pongs = 0;
    const auto until = AbuseClient::deadline(5);
    for (int burst = 0; burst < 50 && AbuseClient::secondsUntil(until) > 0; ++burst) {
      ASSERT_TRUE(client->send(repeated(packet(kind::ping), 100)));
      // Read what came meanwhile (pongs and media, which is acknowledged).
      while (auto packet = client->next(0.02)) {
        if (packet->kind == kind::pong) ++pongs;
        if (isMedia(packet->kind)) client->send(abuse::packet(kind::ack));
      }
    }
    while (pongs < 5000 && AbuseClient::secondsUntil(until) > 0) {
      auto packet = client->next(AbuseClient::secondsUntil(until));
      if (!packet) break;
      if (packet->kind == kind::pong) ++pongs;
      if (isMedia(packet->kind)) client->send(abuse::packet(kind::ack));
    }
    EXPECT_EQ(pongs, 5000);
    EXPECT_FALSE(client->ended());
  }
  {
    SCOPED_TRACE("after thousands of pings a second");
    expectRecovered();
  }
  {
    SCOPED_TRACE("quality requests out of range");
    auto client = admittedClient();
    ASSERT_TRUE(client);
    for (const Bytes& payload :
         {Bytes{0}, Bytes{5}, Bytes{255}, Bytes{}, Bytes{2, 3}, Bytes(1024, 4)})
      ASSERT_TRUE(client->send(packet(kind::quality, payload)));
    EXPECT_GT(framesIn(*client, 1.0), 0);
  }
  {
    SCOPED_TRACE("after quality requests out of range");
    expectRecovered();
  }
  {
    SCOPED_TRACE("a candidate that never says hello");
    const auto before = host_->sessionLines(" reason=no-hello");
    const auto start = SteadyClock::now();
    auto client = candidate();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->waitForEnd(9));
    const double after = std::chrono::duration<double>(SteadyClock::now() - start).count();
    EXPECT_GE(after, 4.5);
    EXPECT_EQ(host_->sessionLines(" reason=no-hello", before + 1), before + 1);
  }
  {
    SCOPED_TRACE("after a candidate that never says hello");
    expectRecovered();
  }
  {
    // Acknowledges what it never reads, asks for another picture size over and over (a
    // status before each keyframe) and floods pings: the host's send queue fills until
    // the host ends the session.
    SCOPED_TRACE("a client that stops reading");
    const auto before = host_->sessionLines(" reason=监看发送队列超出限制");
    auto candidate = this->candidate(4096);
    ASSERT_TRUE(candidate);
    AbuseClient& client = *candidate;
    ASSERT_TRUE(client.send(packet(kind::hello, helloJson("Not Reading"))));
    const Bytes pings = repeated(packet(kind::ping), 4000);
    const Bytes acks = repeated(packet(kind::ack), 15);
    bool ended = false;
    const auto until = AbuseClient::deadline(40);
    for (int round = 0; round < 4000 && !ended && AbuseClient::secondsUntil(until) > 0; ++round) {
      const uint8_t level = round % 2 ? 1 : 4;
      ended = !client.send(packet(kind::quality, Bytes{level}), 1) || !client.send(acks, 1) ||
              !client.send(pings, 1);
    }
    EXPECT_TRUE(ended || client.waitForEnd(5)) << "the host kept the session";
    EXPECT_EQ(host_->sessionLines(" reason=监看发送队列超出限制", before + 1), before + 1);
  }
  {
    SCOPED_TRACE("after a client that stops reading");
    expectRecovered();
  }
}

TEST_F(HostAbuse, SurvivesAConnectionStormWhileOneClientStreams) {
  auto streaming = admittedClient();
  ASSERT_TRUE(streaming);
  std::atomic<bool> storming = true;
  std::atomic<int> framesDuringStorm = 0;
  std::thread viewer([&] {
    if (!streaming->nextMedia(10)) return;
    while (storming && streaming->nextMedia(5)) ++framesDuringStorm;
  });

  const auto before = host_->sessionLines(" reason=busy");
  constexpr int connections = 400;
  std::vector<std::unique_ptr<AbuseClient>> storm;
  const auto start = SteadyClock::now();
  for (int i = 0; i < connections; ++i) {
    storm.push_back(std::make_unique<AbuseClient>(port()));
    if (i % 2) storm.back()->send(packet(kind::hello, helloJson("Storm")));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int busy = 0, ended = 0;
  for (auto& client : storm) {
    if (!client->connected()) continue;
    if (auto reply = client->next(5); reply && reply->kind == kind::busy) ++busy;
    if (client->waitForEnd(5)) ++ended;
  }
  const double stormSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  storm.clear();
  storming = false;
  viewer.join();

  EXPECT_EQ(busy, connections);
  EXPECT_EQ(ended, connections);
  EXPECT_FALSE(streaming->ended()) << "the streaming client was dropped";
  // The storm must not stall the stream: at least half the first session's rate.
  EXPECT_GE(framesDuringStorm * streamWindowSeconds * 2, baselineFrames_ * stormSeconds)
      << framesDuringStorm << " frames in " << stormSeconds << " s";
  EXPECT_EQ(host_->sessionLines(" reason=busy", before + connections), before + connections);
  streaming.reset();
  {
    SCOPED_TRACE("after the storm");
    expectRecovered();
  }
}
