// The server against a client that speaks raw bytes over real loopback sockets. Time rules
// run on a hand-moved clock with a fast tick, so nothing waits for seconds.
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Diagnostics.h"
#include "tests/support/Eventually.h"
#include "tests/transport/RawClient.h"
#include "transport/StreamServer.h"

using namespace vorne;
using vorne::testing::eventually;
using vorne::testing::RawClient;
using vorne::testing::RawPacket;
using Status = StreamServer::Status;

namespace {

// The wire's packet kinds as plain numbers, kept apart from the server's own constants so that the
// tests check the bytes themselves.
constexpr uint8_t kHello = 1, kAccepted = 2, kQuality = 4, kStatus = 5, kPing = 6, kPong = 7,
                  kKeyframe = 8, kDelta = 9, kAck = 10, kBusy = 11, kTimedKeyframe = 12,
                  kTimedDelta = 13;

// Shared by the fixture and the fake advertiser, so the events can still be read after the server
// has let its advertiser go. It has its own mutex because the server may call from another thread.
struct Advertised {
  std::mutex mutex;
  std::vector<std::string> events;
};

class FakeAdvertiser : public ServiceAdvertiser {
 public:
  explicit FakeAdvertiser(std::shared_ptr<Advertised> log) : log_(std::move(log)) {}
  void publish(const std::string& name, uint16_t port) override {
    std::lock_guard lock(log_->mutex);
    log_->events.push_back("publish " + name + " " + std::to_string(port));
  }
  void withdraw() override {
    std::lock_guard lock(log_->mutex);
    log_->events.push_back("withdraw");
  }

 private:
  std::shared_ptr<Advertised> log_;
};

// The bytes follow from index and key flag, so a test can build the same frame again and compare.
// A keyframe starts 1, 8, 15 and a delta 0, 7, 14, which also tells the two apart; values wrap at
// 256.
EncodedFrame frame(bool key, std::size_t bytes = 1000, std::optional<double> time = 2.25) {
  EncodedFrame f;
  f.width = 1920;
  f.height = 1080;
  f.key = key;
  f.data.resize(bytes);
  for (std::size_t i = 0; i < bytes; ++i) f.data[i] = static_cast<uint8_t>(i * 7 + key);
  f.presentationTime = time;
  return f;
}

class StreamServerTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer({}); }

  // Starts a fresh server, replacing any earlier one, and returns once it listens. Tests that need
  // other options call it again with `adjust`, which runs after the defaults are set and can
  // override them.
  void startServer(std::function<void(StreamServerOptions&)> adjust) {
    StreamServerOptions options;
    // A tick with a client reads the clock; counting the reads lets a test wait for ticks on
    // a time it set instead of sleeping through some.
    options.clock = [this, now = clock.clock()] {
      // The count rises before the time is returned, so seeing it change shows that a tick has
      // begun, not that it has finished.
      ++clockReads;
      return now();
    };
    options.tickInterval = 0.01;
    options.busyCloseDelay = 0.5;
    // A small kernel buffer makes unread data reach the server's own send queue after a few
    // kilobytes.
    options.socketSendBuffer = 4096;
    options.makeAdvertiser = [log = advertised] { return std::make_unique<FakeAdvertiser>(log); };
    if (adjust) adjust(options);
    // The old server goes before the list is cleared, so its last statuses are not counted as the
    // new server's.
    server.reset();
    statuses.clear();
    server = std::make_unique<StreamServer>(
        [this](StreamQuality q) {
          std::lock_guard lock(mutex);
          qualities.push_back(q);
          changed.notify_all();
        },
        [this](Status s) {
          std::lock_guard lock(mutex);
          statuses.push_back(s);
          changed.notify_all();
        },
        options);
    // Port 0 lets the system choose a free port. The real number is read after the first status,
    // when the server is listening.
    server->start("Test Host", 0);
    ASSERT_TRUE(waitForStatuses(1));
    ASSERT_EQ(statusList()[0], Status::waiting());
    port = server->listeningPort();
    ASSERT_NE(port, 0);
  }

  // The count is a total since startServer, not the number of new statuses. Callers therefore note
  // the size before they act and wait for that size plus one.
  bool waitForStatuses(std::size_t count, double seconds = 3) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return statuses.size() >= count; });
  }
  std::vector<Status> statusList() {
    std::lock_guard lock(mutex);
    return statuses;
  }
  // Lets the server's queue finish what it has been handed.
  void settle() { server->figures(); }

  std::unique_ptr<RawClient> connect(int receiveBuffer = 0) {
    auto client = std::make_unique<RawClient>(port, "127.0.0.1", receiveBuffer);
    EXPECT_TRUE(client->connected());
    return client;
  }
  // Connected, and the server knows it: a ping was answered.
  std::unique_ptr<RawClient> candidate() {
    auto client = connect();
    client->sendPacket(kPing);
    auto pong = client->readPacket();
    EXPECT_TRUE(pong && pong->kind == kPong);
    return client;
  }
  // Needs a server without a client, as a second one would be told it is busy. On return the
  // connected status is already in the list, so a test can take its size as a base for what
  // follows.
  std::unique_ptr<RawClient> admitted(bool timed = false, const std::string& name = "Test iPad",
                                      int receiveBuffer = 0) {
    const auto before = statusList().size();
    auto client = connect(receiveBuffer);
    client->sendHello(name, timed);
    auto accepted = client->readPacket();
    EXPECT_TRUE(accepted && accepted->kind == kAccepted && accepted->data.empty());
    EXPECT_TRUE(waitForStatuses(before + 1));
    EXPECT_EQ(statusList().back().kind, Status::Kind::connected);
    return client;
  }

  // Pings without reading the pongs until exactly `target` bytes wait in the server's send
  // queue (a multiple of a pong's five). The kernel's buffers fill first, then the queue.
  bool pileUpPongs(RawClient& client, std::size_t target) {
    // The packet count is compared with this starting value, as earlier packets of the session are
    // already in it.
    const int64_t before = server->figures().receivedPackets;
    int64_t sent = 0;
    std::size_t queued = server->figures().bytesQueuedForSocket;
    for (int round = 0; round < 2000 && queued < target; ++round) {
      // While the queue is empty, batches of 200 fill the kernel's buffers. After that the batch
      // is what is still lacking: with a target of 50,000 and 300 queued, 9,940 pings add at most
      // 49,700 bytes. If the kernel takes some of them, the next round makes up the rest, so the
      // target is approached from below and not overshot.
      const std::size_t count = queued == 0 ? 200 : (target - queued) / 5;
      std::vector<uint8_t> pings;
      // A whole packet without payload: the kind and four zero length bytes.
      for (std::size_t i = 0; i < count; ++i) pings.insert(pings.end(), {kPing, 0, 0, 0, 0});
      if (!client.sendBytes(pings)) return false;
      sent += static_cast<int64_t>(count);
      // Once the server has read every ping, the queue is what their pongs left. (A
      // sanitizer build reads a few ten thousand a second.)
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      auto figures = server->figures();
      // A count below the starting value means the session is gone, so the wait ends at once and
      // doesn't use up the minute.
      while (figures.receivedPackets < before + sent && figures.receivedPackets >= before &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        figures = server->figures();
      }
      if (figures.receivedPackets != before + sent) return false;  // ended, or stuck
      queued = figures.bytesQueuedForSocket;
    }
    return queued == target;
  }

  // Returns once the server has ticked, with an idle client, on the time now on the clock:
  // each round waits for a read and then for the queue to finish what it runs.
  void letTicksRun() {
    for (int round = 0; round < 3; ++round) {
      const long seen = clockReads;
      ASSERT_TRUE(eventually([&] { return clockReads > seen; })) << "no tick ran";
      // The read is made inside a tick. Waiting for the queue lets that tick finish what it does
      // with the time.
      settle();
    }
  }

  ManualClock clock{1000};
  std::atomic<long> clockReads{0};
  std::shared_ptr<Advertised> advertised = std::make_shared<Advertised>();
  // Guards statuses and qualities, which the server's callbacks append to while the test reads
  // them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Status> statuses;
  std::vector<StreamQuality> qualities;
  // Declared after everything its callbacks and clock use, so it is destroyed before them.
  std::unique_ptr<StreamServer> server;
  uint16_t port = 0;
};

}  // namespace

TEST_F(StreamServerTest, AcceptedThenStatusThenKeyframeFirst) {
  // Without an admitted client there is nobody to encode for; admission alone opens the window,
  // before any source is bound.
  EXPECT_FALSE(server->canEncodeFrame());
  auto client = admitted();
  EXPECT_EQ(statusList().back(), Status::connected("Test iPad"));
  EXPECT_TRUE(server->canEncodeFrame());

  const Uuid generation = Uuid::random();
  server->beginSource(generation, std::nullopt);
  server->send(frame(false), generation);  // undecodable before a keyframe
  server->send(frame(true), generation);
  server->send(frame(false), generation);

  auto status = client->readPacket();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, kStatus);
  EXPECT_EQ(std::string(status->data.begin(), status->data.end()),
            R"({"height":1080,"quality":2,"width":1920})");
  auto key = client->readPacket();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->kind, kKeyframe);
  EXPECT_EQ(key->data, frame(true).data);
  auto delta = client->readPacket();
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->kind, kDelta);
  EXPECT_EQ(delta->data, frame(false).data);
  // The delta offered before the keyframe was discarded and not held back, so nothing follows.
  EXPECT_TRUE(client->staysQuiet(0.05));
}

TEST_F(StreamServerTest, TimedHelloGetsTimedKindsWithTheEightByteTime) {
  auto client = admitted(/*timed=*/true);
  // No source is bound in this test, so frames without a generation are accepted.
  server->send(frame(true, 10, 1.5), std::nullopt);
  server->send(frame(false, 10, 1.5), std::nullopt);
  server->send(frame(false, 10, std::nullopt), std::nullopt);
  ASSERT_EQ(client->readPacket()->kind, kStatus);
  for (uint8_t expected : {kTimedKeyframe, kTimedDelta}) {
    auto media = client->readPacket();
    ASSERT_TRUE(media);
    EXPECT_EQ(media->kind, expected);
    // Eight bytes of time and ten of data. The time is a big-endian double: 1.5 has the bits
    // 3FF8000000000000, hence the bytes 3F F8 and six zeros.
    ASSERT_EQ(media->data.size(), 18u);
    EXPECT_EQ(std::vector<uint8_t>(media->data.begin(), media->data.begin() + 8),
              (std::vector<uint8_t>{0x3F, 0xF8, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(media->data.begin() + 8, media->data.end()),
              frame(expected == kTimedKeyframe, 10).data);
  }
  // A frame without a time goes out as a plain delta even to a timed client, with no eight bytes
  // in front.
  auto untimed = client->readPacket();
  ASSERT_TRUE(untimed);
  EXPECT_EQ(untimed->kind, kDelta);
  EXPECT_EQ(untimed->data.size(), 10u);
}

// One connection takes the place even before its hello, so both a candidate and an admitted client
// keep the second one out. The refused connection gets its own session line but causes no status.
TEST_F(StreamServerTest, SecondClientGetsBusyAndIsClosedWhileTheFirstStreamsOn) {
  for (bool firstAdmitted : {false, true}) {
    SCOPED_TRACE(firstAdmitted ? "first admitted" : "first a candidate");
    auto first = firstAdmitted ? admitted() : candidate();
    // Capturing starts after the first client is in, so the first line found belongs to the
    // refused one.
    DiagnosticCapture diagnostics;
    const auto statusesBefore = statusList().size();
    auto second = connect();
    auto busy = second->readPacket(2.0);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->kind, kBusy);
    EXPECT_TRUE(busy->data.empty());
    EXPECT_TRUE(second->waitForClose(2.0));
    EXPECT_EQ(statusList().size(), statusesBefore);
    settle();
    auto lines = diagnostics.linesTagged("VORNE_SESSION");
    ASSERT_EQ(lines.size(), 1u);
    // The hand-moved clock stands still here, which makes the duration exactly 0.0.
    EXPECT_TRUE(lines[0].ends_with(" stage=busy seconds=0.0 reason=busy")) << lines[0];

    first->sendPacket(kPing);
    auto pong = first->readPacket();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, kPong);
    if (firstAdmitted) {
      server->send(frame(true), std::nullopt);
      EXPECT_EQ(first->readPacket()->kind, kStatus);
      EXPECT_EQ(first->readPacket()->kind, kKeyframe);
    }
    // Closing the socket ends the session from the client's side. A waiting status follows even
    // when the first was only a candidate and no connected status was ever reported.
    first.reset();
    ASSERT_TRUE(waitForStatuses(statusesBefore + 1));
    EXPECT_EQ(statusList().back(), Status::waiting());
    lines = diagnostics.linesTagged("VORNE_SESSION");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[1].ends_with(" reason=client-closed")) << lines[1];
  }
}

TEST_F(StreamServerTest, ClosesTheClientOnBadInput) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool admitFirst;
    const char* reason;  // of the VORNE_SESSION line
  };
  auto hello = [](const std::string& json) {
    return RawClient::packet(kHello, std::vector<uint8_t>(json.begin(), json.end()));
  };
  const std::string good =
      R"({"version":1,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"x"})";
  // Each input has to end the session with its own reason. The length 04 01 is 4 * 256 + 1 = 1025,
  // and no payload follows, so the refusal comes from the header alone. A valid hello is an error
  // once the client is admitted.
  const std::vector<Case> cases = {
      {"kind 0", {0, 0, 0, 0, 0}, false, "无法识别对端的监看协议"},
      {"kind 14", {14, 0, 0, 0, 0}, true, "无法识别对端的监看协议"},
      {"hello announcing 1025 bytes", {kHello, 0, 0, 0x04, 0x01}, false, "监看消息超出限制"},
      {"version 2",
       hello(R"({"version":2,"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"x"})"), false,
       "不兼容的监看版本"},
      {"hello that is not JSON", hello("{version: 1}"), false, "不兼容的监看版本"},
      {"second hello", hello(good), true, "不兼容的监看版本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ping answered in candidate() proves the server has the session before the bad bytes are
    // sent, so the single line captured below is that session's end.
    auto client = c.admitFirst ? admitted() : candidate();
    DiagnosticCapture diagnostics;
    const auto before = statusList().size();
    ASSERT_TRUE(client->sendBytes(c.bytes));
    EXPECT_TRUE(client->waitForClose(3));
    ASSERT_TRUE(waitForStatuses(before + 1));
    EXPECT_EQ(statusList().back(), Status::waiting());  // never connected
    // Exactly one new status: the session ended without a connected status in between.
    EXPECT_EQ(statusList().size(), before + 1);
    const auto lines = diagnostics.linesTagged("VORNE_SESSION");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(std::string(" reason=") + c.reason)) << lines[0];
    EXPECT_NE(lines[0].find(c.admitFirst ? " stage=admitted " : " stage=candidate "),
              std::string::npos)
        << lines[0];
  }
}

TEST_F(StreamServerTest, CandidateWithoutHelloIsDroppedAfterTheDeadline) {
  DiagnosticCapture diagnostics;
  // Taken before connecting. The clock doesn't move on its own, so this is also the server's time
  // for the start of the session.
  const double connectedAt = clock.now();
  auto client = candidate();
  clock.set(connectedAt + 4.9);
  client->sendPacket(kPing);  // a sign of life does not extend the admission deadline
  ASSERT_EQ(client->readPacket()->kind, kPong);
  // A tenth of a second is about ten ticks at this interval, enough for a wrong drop at 4.9
  // seconds to show.
  EXPECT_TRUE(client->staysQuiet(0.1));
  // 5.05 seconds is past the five-second deadline, and the session line prints it as 5.0 with one
  // decimal.
  clock.set(connectedAt + 5.05);
  EXPECT_TRUE(client->waitForClose(3));
  ASSERT_TRUE(waitForStatuses(2));
  EXPECT_EQ(statusList().back(), Status::waiting());
  const auto lines = diagnostics.linesTagged("VORNE_SESSION");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("VORNE_SESSION end peer=127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" stage=candidate seconds=5.0 reason=no-hello")) << lines[0];
}

TEST_F(StreamServerTest, AdmittedClientIsDroppedAfterMoreThanSixSilentSeconds) {
  DiagnosticCapture diagnostics;
  auto client = admitted();
  const double lastHeard = clock.now();
  clock.set(lastHeard + 5.5);
  EXPECT_TRUE(client->staysQuiet(0.1));
  client->sendPacket(kAck);  // any packet counts
  // Packets are handled in order, so the pong proves that the acknowledgement before it was also
  // taken in, before the clock moves on.
  client->sendPacket(kPing);
  ASSERT_EQ(client->readPacket()->kind, kPong);
  // Silence of exactly 6.0 seconds is still allowed; at 7.0 the client is dropped. The line counts
  // from the start of the session, so it shows 5.5 + 7.0 = 12.5 seconds.
  clock.set(lastHeard + 5.5 + 6.0);
  EXPECT_TRUE(client->staysQuiet(0.1));
  clock.set(lastHeard + 5.5 + 7.0);
  EXPECT_TRUE(client->waitForClose(3));
  ASSERT_TRUE(waitForStatuses(3));
  EXPECT_EQ(statusList().back(), Status::waiting());
  const auto lines = diagnostics.linesTagged("VORNE_SESSION");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" stage=admitted seconds=12.5 reason=silence")) << lines[0];
}

TEST_F(StreamServerTest, AtMostFifteenUnacknowledgedAndStreamingResumesWithAcks) {
  auto client = admitted();
  server->send(frame(true), std::nullopt);
  // Twenty frames are offered in all. Fifteen stay in flight and the other five are counted as
  // dropped, because the limit still holds for each of them. send() applies the limit itself,
  // whether or not the caller asked canEncodeFrame.
  for (int i = 0; i < 19; ++i) server->send(frame(false), std::nullopt);
  auto figures = server->figures();
  EXPECT_EQ(figures.framesInFlight, 15u);
  EXPECT_EQ(figures.droppedFrames, 5);
  EXPECT_FALSE(server->canEncodeFrame());

  ASSERT_EQ(client->readPacket()->kind, kStatus);
  for (int i = 0; i < 15; ++i) {
    auto media = client->readPacket();
    ASSERT_TRUE(media) << i;
    EXPECT_EQ(media->kind, i == 0 ? kKeyframe : kDelta);
  }
  EXPECT_TRUE(client->staysQuiet(0.05));

  // After the drop only a keyframe can follow.
  for (int i = 0; i < 15; ++i) client->sendPacket(kAck);
  // The acknowledgements arrive over the socket, so the test polls until the server has handled
  // them all.
  EXPECT_TRUE(eventually([&] { return server->figures().framesInFlight == 0; }));
  EXPECT_TRUE(server->canEncodeFrame());
  // Ignored, as a keyframe has to come first after a drop. The format hasn't changed, so the
  // keyframe arrives without a status, and it and the delta after it are the two in flight.
  server->send(frame(false), std::nullopt);
  server->send(frame(true), std::nullopt);
  server->send(frame(false), std::nullopt);
  auto key = client->readPacket();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->kind, kKeyframe);
  EXPECT_EQ(client->readPacket()->kind, kDelta);
  EXPECT_EQ(server->figures().framesInFlight, 2u);
}

TEST_F(StreamServerTest, PingIsAnsweredBeforeAndAfterAdmission) {
  auto client = connect();
  // A ping may carry a payload, but the pong comes back empty.
  client->sendPacket(kPing, std::string("ignored content"));
  EXPECT_EQ(client->readPacket()->kind, kPong);
  client->sendHello();
  EXPECT_EQ(client->readPacket()->kind, kAccepted);
  client->sendPacket(kPing);
  auto pong = client->readPacket();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, kPong);
  EXPECT_TRUE(pong->data.empty());
}

TEST_F(StreamServerTest, QualityRequestsOnlyWhenValidNewAndAdmitted) {
  auto client = connect();
  // A candidate's request has no effect. If it did, the level would already be ultra and the later
  // request would report no change.
  client->sendPacket(kQuality, std::vector<uint8_t>{4});  // before admission
  client->sendHello();
  ASSERT_EQ(client->readPacket()->kind, kAccepted);
  // Refused in turn are a payload of two bytes, values below and above the range, the level
  // already in use, and an empty payload.
  for (const std::vector<uint8_t>& ignored :
       {std::vector<uint8_t>{4, 4}, {0}, {5}, {2}, std::vector<uint8_t>{}})
    client->sendPacket(kQuality, ignored);
  client->sendPacket(kQuality, std::vector<uint8_t>{4});
  client->sendPacket(kQuality, std::vector<uint8_t>{4});
  // The pong comes after the requests have been handled, so the list is complete when it is read.
  // The repeated request for 4 added nothing.
  client->sendPacket(kPing);
  ASSERT_EQ(client->readPacket()->kind, kPong);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(qualities, (std::vector<StreamQuality>{StreamQuality::ultra}));
  }
  // Frames of the old level are ignored; the new level starts with a status and a keyframe.
  server->send(frame(true), std::nullopt);
  auto ultra = frame(true);
  ultra.quality = StreamQuality::ultra;
  server->send(ultra, std::nullopt);
  auto status = client->readPacket();
  ASSERT_TRUE(status);
  EXPECT_EQ(std::string(status->data.begin(), status->data.end()),
            R"({"height":1080,"quality":4,"width":1920})");
  EXPECT_EQ(client->readPacket()->kind, kKeyframe);
}

TEST_F(StreamServerTest, LongDeviceNameIsCut) {
  // The hello carries 60 characters and the reported name keeps the first 48.
  auto client = admitted(false, std::string(60, 'n'));
  EXPECT_EQ(statusList().back(), Status::connected(std::string(48, 'n')));
}

TEST_F(StreamServerTest, StopDisconnectsWithoutReportingWaitingAndWithdraws) {
  auto client = admitted();
  const auto before = statusList().size();
  server->stop();
  EXPECT_TRUE(client->waitForClose(3));
  // Gives the server's queue time to report anything still due, so the unchanged count really
  // means that no waiting status was sent.
  settle();
  EXPECT_EQ(statusList().size(), before);
  EXPECT_EQ(server->listeningPort(), 0);
  std::lock_guard lock(advertised->mutex);
  // The advertised port is the one the system chose, not the 0 passed to start. Withdrawal comes
  // once, after the publication.
  EXPECT_EQ(advertised->events,
            (std::vector<std::string>{"publish Test Host " + std::to_string(port), "withdraw"}));
}

TEST_F(StreamServerTest, NoteChangesReachTheClientAtOnceAfterAStatus) {
  auto client = admitted();
  const Uuid generation = Uuid::random();
  server->beginSource(generation, "正在切换画面");
  // Before any picture format the note goes out alone.
  auto waiting = client->readPacket();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->kind, kStatus);
  EXPECT_EQ(std::string(waiting->data.begin(), waiting->data.end()),
            R"({"height":0,"quality":2,"sourceMessage":"正在切换画面","width":0})");
  server->send(frame(true), generation);
  auto first = client->readPacket();  // the new source's first status has no note
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(first->data.begin(), first->data.end()),
            R"({"height":1080,"quality":2,"width":1920})");
  ASSERT_EQ(client->readPacket()->kind, kKeyframe);
  // A status with the picture format has been sent, so a new note goes out without waiting for a
  // frame and repeats that format.
  server->updateSourceMessage("画面来自副屏");
  auto note = client->readPacket();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, kStatus);
  EXPECT_EQ(std::string(note->data.begin(), note->data.end()),
            R"({"height":1080,"quality":2,"sourceMessage":"画面来自副屏","width":1920})");
}

// The host waits for an editor when the client comes: it hears why, right after
// `accepted`, and not only once a picture exists.
TEST_F(StreamServerTest, AClientAdmittedWhileTheHostWaitsIsToldWhy) {
  // The note is stored while nobody is connected and sent on admission. Width and height are 0
  // because there is no picture yet.
  server->beginSource(Uuid::random(), "等待剪辑软件打开");
  auto client = admitted();
  auto note = client->readPacket();
  ASSERT_TRUE(note);
  EXPECT_EQ(note->kind, kStatus);
  EXPECT_EQ(std::string(note->data.begin(), note->data.end()),
            R"({"height":0,"quality":2,"sourceMessage":"等待剪辑软件打开","width":0})");
  EXPECT_TRUE(client->staysQuiet(0.05));
  server->updateSourceMessage("正在切换到剪映");
  auto next = client->readPacket();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::string(next->data.begin(), next->data.end()),
            R"({"height":0,"quality":2,"sourceMessage":"正在切换到剪映","width":0})");
}

TEST_F(StreamServerTest, WritesTheSendLineEveryTwoSecondsWhileAdmitted) {
  DiagnosticCapture capture;
  clock.advance(3);
  settle();
  // Ticks without a client don't read the clock, so letTicksRun can't be used here and a short
  // real sleep stands in for a few ticks.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(capture.linesTagged("VORNE_SEND").empty());  // nobody admitted
  auto client = admitted();
  // The previous line is long ago, so the first tick after admission writes one at once.
  ASSERT_TRUE(eventually([&] { return !capture.linesTagged("VORNE_SEND").empty(); }));
  ASSERT_EQ(capture.linesTagged("VORNE_SEND").size(), 1u);
  // Cleared so that the next line found is the one due two seconds later.
  capture.clear();
  server->send(frame(true), std::nullopt);
  ASSERT_EQ(client->readPacket()->kind, kStatus);
  ASSERT_EQ(client->readPacket()->kind, kKeyframe);  // counted as sent by now
  clock.advance(2.0);
  ASSERT_TRUE(eventually([&] { return !capture.linesTagged("VORNE_SEND").empty(); }));
  const auto lines = capture.linesTagged("VORNE_SEND");
  ASSERT_EQ(lines.size(), 1u);
  // The keyframe was sent but not acknowledged, so it is still pending and there is no delay to
  // report.
  EXPECT_EQ(lines[0], "VORNE_SEND sent=1 dropped=0 throttled=0 pending=1 window=6 ackMs=0");
  // Only one second has passed since the last line, so the ticks that run now must not write
  // another.
  clock.advance(1.0);
  letTicksRun();
  EXPECT_EQ(capture.linesTagged("VORNE_SEND").size(), 1u);
}

TEST_F(StreamServerTest, ListensOnIpv6AndIpv4) {
  RawClient v6(port, "::1");
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback here";
  v6.sendPacket(kPing);
  auto pong = v6.readPacket();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->kind, kPong);
}

TEST_F(StreamServerTest, PortInUseReportsFailed) {
  // Its own lock and list, so the second server's statuses don't mix with the fixture's. Both are
  // declared before that server and outlive it.
  std::mutex m;
  std::vector<Status> other;
  StreamServerOptions options;
  options.makeAdvertiser = nullptr;
  StreamServer second([](StreamQuality) {},
                      [&](Status s) {
                        std::lock_guard lock(m);
                        other.push_back(s);
                      },
                      options);
  // The fixture's server already listens on this port.
  second.start("Other", port);
  // Waits for the second server's queue, so the outcome of start has been reported before the list
  // is read.
  second.figures();
  std::lock_guard lock(m);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].kind, Status::Kind::failed);
  EXPECT_FALSE(other[0].text.empty());
  EXPECT_EQ(second.listeningPort(), 0);
}

TEST(StreamSocketOptions, AreAppliedToAStreamSocket) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  applyStreamSocketOptions(fd);
  auto get = [fd](int level, int name) {
    // Stays -1 if getsockopt fails, which matches none of the expected values.
    int value = -1;
    socklen_t length = sizeof value;
    getsockopt(fd, level, name, &value, &length);
    return value;
  };
  EXPECT_EQ(get(IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(get(SOL_SOCKET, SO_KEEPALIVE), 1);
  // With these three values an idle connection to a vanished peer is given up after about 5 + 3 *
  // 2 = 11 seconds.
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPIDLE), 5);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPINTVL), 2);
  EXPECT_EQ(get(IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(get(IPPROTO_IP, IP_TOS), 0x88);
  // On Linux setting IP_TOS also changes the socket's priority, so the 5 is found here only if it
  // was set after the type of service.
  EXPECT_EQ(get(SOL_SOCKET, SO_PRIORITY), 5);
  ::close(fd);
}

// A client that does not read what it asked for fills the send queue; the send that would
// cross the limit ends the session. It must never end it inside the server's own handler:
// the handler still uses the session (the media after its status, the hello after
// `accepted`).
TEST_F(StreamServerTest, SendQueueLimitEndsTheSessionAfterTheCrossingSend) {
  constexpr std::size_t limit = 100'000;  // a multiple of a pong's five bytes
  constexpr int smallWindow = 4096;
  // Long enough to be kept on the heap, so a handler that used the name after the session was
  // destroyed would touch freed memory.
  const std::string longName = "A device name longer than any short-string buffer";
  auto statusJson = [](int width) {
    return "{\"height\":1080,\"quality\":2,\"width\":" + std::to_string(width) + "}";
  };
  struct Case {
    const char* name;
    const char* stage;
    std::function<void(RawClient&)> drive;
  };
  const std::vector<Case> cases = {
      {"a status before media", "admitted",
       [&](RawClient& client) {
         ASSERT_TRUE(pileUpPongs(client, limit / 2));
         // The first frame fills the queue to the byte; the second one's status crosses.
         const std::size_t queued = server->figures().bytesQueuedForSocket;
         // The status takes 40 bytes and a 5-byte header, and the media packet has a 5-byte header
         // too. With 50,000 queued the frame gets 100,000 - 50,000 - 45 - 5 = 49,950 bytes and the
         // queue ends exactly at the limit.
         auto first = frame(true, limit - queued - (statusJson(1922).size() + 5) - 5);
         first.width = 1922;
         auto second = frame(true, 100);
         // A width other than the first frame's forces a new status. That status is then the
         // packet that crosses the limit, with the frame's media still to be sent.
         second.width = 1924;
         server->send(first, std::nullopt);
         settle();
         // Being exactly at the limit is allowed; the session ends only with a send that goes
         // beyond it.
         ASSERT_EQ(server->figures().bytesQueuedForSocket, limit);
         server->send(second, std::nullopt);
       }},
      {"accepted", "candidate",
       [&](RawClient& client) {
         ASSERT_TRUE(pileUpPongs(client, limit));
         // The reply's five bytes cross the limit in the middle of admission, so the session has
         // to end as a candidate with no connected status.
         client.sendHello(longName);
       }},
      {"a pong", "candidate",
       [&](RawClient& client) {
         ASSERT_TRUE(pileUpPongs(client, limit));
         client.sendPacket(kPing);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so the status count, the queue and the session lines start
    // afresh.
    startServer([&](StreamServerOptions& o) { o.sendQueueLimit = limit; });
    DiagnosticCapture diagnostics;
    const bool admit = std::string(c.stage) == "admitted";
    // The receive window is small on both paths, which is what makes unread pongs back up into the
    // server's queue.
    auto client = admit ? admitted(false, "Test iPad", smallWindow) : connect(smallWindow);
    const auto before = statusList().size();
    c.drive(*client);
    ASSERT_TRUE(waitForStatuses(before + 1));
    // Lets a late status arrive before the checks. Without it a connected status reported after
    // waiting could be missed.
    settle();
    EXPECT_EQ(statusList().back(), Status::waiting());
    EXPECT_EQ(statusList().size(), before + 1);  // nothing reported after `waiting`
    EXPECT_FALSE(server->figures().admitted);
    const auto lines = diagnostics.linesTagged("VORNE_SESSION");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(std::string(" stage=") + c.stage + " "), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" reason=" + std::string(WirePeer::sendLimitReason)))
        << lines[0];
    // Pongs that had already left the server are read and skipped until the end of the connection
    // shows.
    EXPECT_TRUE(client->waitForClose(3));
    // The server is free again for the next client.
    auto next = admitted();
    server->send(frame(true), std::nullopt);
    EXPECT_EQ(next->readPacket()->kind, kStatus);
  }
}

// What the send queue holds in memory stays close to the wire bytes it counts, so the limit
// bounds memory even for a flood of five-byte pongs.
TEST_F(StreamServerTest, PongFloodHoldsAboutTheBytesItQueues) {
  // A million bytes are 200,000 pongs. Memory held may be at most a tenth more, 1,100,000 bytes,
  // which a separate buffer with its own bookkeeping for each pong would far exceed.
  constexpr std::size_t limit = 1'000'000;
  startServer([&](StreamServerOptions& o) { o.sendQueueLimit = limit; });
  auto client = connect(4096);
  ASSERT_TRUE(pileUpPongs(*client, limit));
  const auto figures = server->figures();
  EXPECT_EQ(figures.bytesQueuedForSocket, limit);
  EXPECT_LE(figures.bytesHeldForSocket, limit + limit / 10);
}
