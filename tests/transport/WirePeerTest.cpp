/*
 * Drives a WirePeer over a real loopback TCP connection, with a RawClient writing and reading raw
 * bytes at the other end. The fixture's callbacks run on the dispatch queue and record packets and
 * close reasons under a mutex, while the test thread reaches the peer through blocks it runs on
 * that queue. A test waits on the close future or polls with eventually, then often runs an empty
 * block on the queue so that late callbacks show up before it compares the lists.
 */
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Dispatch.h"
#include "tests/support/Eventually.h"
#include "tests/transport/RawClient.h"
#include "transport/WirePeer.h"

using namespace vorne;
using vorne::testing::eventually;
using vorne::testing::RawClient;

namespace {

// A peer on one end of a loopback connection and a raw client on the other, with what the
// peer reported.
struct PeerFixture {
  // Members are destroyed in reverse order, so being first keeps the queue alive until the peer
  // and client are gone.
  DispatchQueue queue{"test.peer"};
  std::shared_ptr<WirePeer> peer;
  std::unique_ptr<RawClient> client;

  std::mutex mutex;
  std::vector<Wire::Packet> packets;
  std::vector<std::optional<std::string>> closes;
  std::promise<void> closedPromise;
  std::future<void> closedFuture = closedPromise.get_future();

  // With no handler given, packets are just recorded. Port 0 lets the system pick a free port,
  // which the client then reads from the acceptor.
  explicit PeerFixture(std::function<void(PeerFixture&, const Wire::Packet&)> onPacket = {}) {
    asio::ip::tcp::acceptor acceptor(queue.context(), {asio::ip::make_address("127.0.0.1"), 0});
    // The client can connect before accept runs, because the acceptor is already listening and the
    // connection waits in its backlog.
    client = std::make_unique<RawClient>(acceptor.local_endpoint().port());
    asio::ip::tcp::socket socket(queue.context());
    acceptor.accept(socket);
    queue.sync([&] {
      peer = WirePeer::create(std::move(socket));
      // Both callbacks are in place before start, so no packet or close can arrive unrecorded.
      peer->onPacket = [this, onPacket](Wire::Packet packet) {
        {
          // The lock ends before the handler runs. onClose takes the same non-recursive mutex, so
          // a close reported from inside the handler would otherwise deadlock.
          std::lock_guard lock(mutex);
          packets.push_back(packet);
        }
        if (onPacket) onPacket(*this, packet);
      };
      peer->onClose = [this](std::optional<std::string> reason) {
        std::lock_guard lock(mutex);
        closes.push_back(reason);
        // A second set_value would throw, so just the first close fulfils the promise. Later ones
        // still land in closes, where comparing the whole list exposes them.
        if (closes.size() == 1) closedPromise.set_value();
      };
      peer->start(queue);
    });
  }
  ~PeerFixture() {
    // The callbacks hold a bare this, so the peer is let go on its own queue before the other
    // members die. Harmless if a test has already reset it.
    queue.sync([&] { peer.reset(); });
  }
  // Returns false on timeout and leaves the future usable, so a short wait also serves to check
  // that no close was reported.
  bool waitClosed(double seconds = 3) {
    return closedFuture.wait_for(std::chrono::duration<double>(seconds)) ==
           std::future_status::ready;
  }
  std::vector<Wire::Packet> received() {
    // The empty block waits its turn behind work already queued, so callbacks from that work are
    // in the list before it is copied.
    queue.sync([] {});
    std::lock_guard lock(mutex);
    return packets;
  }
};

}  // namespace

TEST(WirePeer, DeliversEmptyAndFullPacketsInOrderAndKeepsReading) {
  PeerFixture f;
  // 1024 bytes is the longest hello allowed. A brace followed by spaces is not valid JSON, yet it
  // must arrive: the peer checks headers and leaves decoding to others.
  std::vector<uint8_t> hello1024(1024, ' ');
  hello1024[0] = '{';
  ASSERT_TRUE(f.client->sendPacket(6));
  ASSERT_TRUE(f.client->sendPacket(1, hello1024));
  ASSERT_TRUE(f.client->sendPacket(10, std::vector<uint8_t>{1, 2}));
  ASSERT_TRUE(f.client->sendPacket(6));
  ASSERT_TRUE(eventually([&] { return f.received().size() >= 4; }));
  const auto packets = f.received();
  ASSERT_EQ(packets.size(), 4u);
  EXPECT_EQ(packets[0], (Wire::Packet{Wire::Kind::ping, {}}));
  EXPECT_EQ(packets[1].data.size(), 1024u);
  EXPECT_EQ(packets[2], (Wire::Packet{Wire::Kind::ack, {1, 2}}));
  EXPECT_FALSE(f.waitClosed(0.05));
}

TEST(WirePeer, ClosesOnBadHeadersWithTheirReasons) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string reason;
  };
  // Kinds 0 and 14 lie just outside the range 1 to 13. 0x0401 is 1025 and 0x1E8481 is 2,000,001,
  // each one above its kind's limit. Just the header is sent, so the refusal cannot depend on
  // payload bytes.
  const std::vector<Case> cases = {
      {{0x00, 0, 0, 0, 0}, "无法识别对端的监看协议"},
      {{0x0E, 0, 0, 0, 0}, "无法识别对端的监看协议"},
      {{0x01, 0, 0, 0x04, 0x01}, "监看消息超出限制"},  // hello of 1025, no payload follows
      {{0x08, 0x00, 0x1E, 0x84, 0x81}, "监看消息超出限制"},
  };
  for (const auto& c : cases) {
    PeerFixture f;
    ASSERT_TRUE(f.client->sendBytes(c.bytes));
    ASSERT_TRUE(f.waitClosed());
    EXPECT_EQ(f.closes, (std::vector<std::optional<std::string>>{c.reason}));
    EXPECT_TRUE(f.received().empty());
    EXPECT_TRUE(f.client->waitForClose(3));
  }
}

TEST(WirePeer, StreamEndingMidPayloadClosesWithoutReason) {
  PeerFixture f;
  // The header announces ten bytes and two follow. Shutting down the sending half then ends the
  // stream in the middle of the payload, which counts as a plain end without a reason.
  ASSERT_TRUE(f.client->sendBytes({0x01, 0, 0, 0, 10, '{', '"'}));
  ::shutdown(f.client->descriptor(), SHUT_WR);
  ASSERT_TRUE(f.waitClosed());
  EXPECT_EQ(f.closes, (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(f.received().empty());
}

TEST(WirePeer, PacketHandlerThatClosesStopsReading) {
  PeerFixture f([](PeerFixture& self, const Wire::Packet&) { self.peer->close("done"); });
  // Both pings go out in one write, so the second may already be buffered when the handler closes.
  // It must still not be delivered.
  ASSERT_TRUE(f.client->sendBytes({0x06, 0, 0, 0, 0, 0x06, 0, 0, 0, 0}));
  ASSERT_TRUE(f.waitClosed());
  EXPECT_EQ(f.received().size(), 1u);
  EXPECT_EQ(f.closes, (std::vector<std::optional<std::string>>{"done"}));
}

TEST(WirePeer, CloseReportsOnceAndSendAfterCloseDoesNothing) {
  PeerFixture f;
  bool completed = false;
  f.queue.sync([&] {
    // The first close wins: its missing reason is reported and "again" is dropped. The later send
    // must not even call its completion.
    f.peer->close();
    f.peer->close("again");
    f.peer->send(Wire::Kind::pong, {}, [&] { completed = true; });
  });
  EXPECT_TRUE(f.client->waitForClose(3));
  f.queue.sync([] {});
  EXPECT_FALSE(completed);
  EXPECT_EQ(f.closes, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST(WirePeer, WritesMessagesInOrderAndCompletesEach) {
  PeerFixture f;
  std::vector<int> completions;
  std::vector<uint8_t> big(300'000, 0x5A);
  f.queue.sync([&] {
    f.peer->send(Wire::Kind::accepted, {}, [&] { completions.push_back(1); });
    f.peer->send(Wire::Kind::keyframe, big, [&] { completions.push_back(2); });
    f.peer->send(Wire::Kind::pong, {}, [&] { completions.push_back(3); });
  });
  auto first = f.client->readPacket();
  auto second = f.client->readPacket();
  auto third = f.client->readPacket();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->kind, 2);
  EXPECT_EQ(second->kind, 8);
  EXPECT_EQ(second->data, big);
  EXPECT_EQ(third->kind, 7);
  // Completions are written on the queue, so they are read there too.
  EXPECT_TRUE(eventually([&] { return f.queue.sync([&] { return completions.size(); }) >= 3; }));
  EXPECT_EQ(f.queue.sync([&] { return completions; }), (std::vector<int>{1, 2, 3}));
}

TEST(WirePeer, ReleasedPeerClosesTheConnectionAndReportsNothing) {
  PeerFixture f;
  // This drops the last reference. A pending read that kept the peer alive would leave the
  // connection open and the client waiting.
  f.queue.sync([&] { f.peer.reset(); });
  EXPECT_TRUE(f.client->waitForClose(3));
  EXPECT_FALSE(f.waitClosed(0.05));
}

TEST(WirePeer, SendBeyondTheLimitClosesAtOnceAndReportsAfterTheSend) {
  PeerFixture f;
  const std::vector<uint8_t> payload(50, 1);
  std::vector<std::size_t> queued;
  bool closedOnReturn = false;
  std::size_t reportsDuringTheBlock = 0;
  int completions = 0;
  f.queue.sync([&] {
    // Each message counts 5 header bytes plus 50 of payload: 55, then 110, then 165, which passes
    // 120.
    f.peer->setSendLimit(120);
    // No write completes while this block holds the queue.
    for (int i = 0; i < 3; ++i) {
      f.peer->send(Wire::Kind::delta, payload, [&] { ++completions; });
      queued.push_back(f.peer->queuedBytes());
    }
    closedOnReturn = f.peer->closed();
    // The peer is already closed here, so this send must add neither bytes nor a second report.
    f.peer->send(Wire::Kind::pong, {});
    std::lock_guard lock(f.mutex);
    reportsDuringTheBlock = f.closes.size();
  });
  EXPECT_TRUE(closedOnReturn);
  EXPECT_EQ(reportsDuringTheBlock, 0u);  // never from inside send
  // The third send would have made 165 bytes; the second message is dropped, the first
  // one's write was under way.
  EXPECT_EQ(queued, (std::vector<std::size_t>{55, 110, 55}));
  ASSERT_TRUE(f.waitClosed());
  EXPECT_TRUE(f.client->waitForClose(3));
  f.queue.sync([] {});
  EXPECT_EQ(completions, 0);
  EXPECT_EQ(f.closes,
            (std::vector<std::optional<std::string>>{std::string(WirePeer::sendLimitReason)}));
}

TEST(WirePeer, ReportsNothingWhenReleasedBeforeTheLimitCloseIsReported) {
  PeerFixture f;
  f.queue.sync([&] {
    // A bare pong takes 5 bytes, so the first send already breaks the limit. Its report is still
    // pending when the peer is released, and must then be lost.
    f.peer->setSendLimit(4);
    f.peer->send(Wire::Kind::pong, {});
    f.peer.reset();
  });
  EXPECT_TRUE(f.client->waitForClose(3));
  EXPECT_FALSE(f.waitClosed(0.05));
}

// A flood of five-byte packets shares buffers: the queue holds about the bytes it counts,
// and everything still arrives in order with each completion after its own bytes.
TEST(WirePeer, SmallMessagesShareBuffersAndKeepTheirOrder) {
  PeerFixture f;
  constexpr int pongs = 10'000;
  const std::vector<uint8_t> big(300'000, 0x5A);
  const std::vector<uint8_t> note = {'{', '}'};
  std::vector<int> completions;
  std::size_t queued = 0, held = 0;
  f.queue.sync([&] {
    for (int i = 0; i < pongs; ++i) f.peer->send(Wire::Kind::pong, {});
    f.peer->send(Wire::Kind::status, note, [&] { completions.push_back(1); });
    f.peer->send(Wire::Kind::keyframe, big, [&] { completions.push_back(2); });
    f.peer->send(Wire::Kind::status, note, [&] { completions.push_back(3); });
    queued = f.peer->queuedBytes();
    held = f.peer->heldBytes();
  });
  // 50,000 + 7 + 300,005 + 7 makes 350,019 bytes. The bound below allows a tenth more plus 16 KiB,
  // 401,404 in all, which a separate allocation with overhead for each pong would be likely to
  // exceed.
  EXPECT_EQ(queued, pongs * 5u + 7 + 300'005 + 7);
  EXPECT_GE(held, queued);
  EXPECT_LE(held, queued + queued / 10 + 16 * 1024);
  for (int i = 0; i < pongs; ++i) {
    auto pong = f.client->readPacket();
    ASSERT_TRUE(pong && pong->kind == 7 && pong->data.empty()) << i;
  }
  for (auto [kind, size] : {std::pair{5, 2u}, {8, 300'000u}, {5, 2u}}) {
    auto packet = f.client->readPacket();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->kind, kind);
    EXPECT_EQ(packet->data.size(), size);
  }
  EXPECT_TRUE(eventually([&] { return f.queue.sync([&] { return completions.size(); }) >= 3; }));
  EXPECT_EQ(f.queue.sync([&] { return completions; }), (std::vector<int>{1, 2, 3}));
  // Once the last completion has run, no buffer may remain held.
  EXPECT_EQ(f.queue.sync([&] { return f.peer->heldBytes(); }), 0u);
}

TEST(WirePeer, TellsTheRemoteAddress) {
  PeerFixture f;
  const std::string address = f.queue.sync([&] { return f.peer->remoteAddress(); });
  // The client's port is chosen by the system, so the check stops at the colon.
  EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;
}
