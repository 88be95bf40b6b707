// A client that reaches the server through another transport (as the browser viewer's
// WebSocket does) shares the one-client rule with TCP clients. Here the transport is a Unix
// socket pair, so the test speaks the same raw bytes on its other end.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "tests/transport/RawClient.h"
#include "transport/PeerTransport.h"
#include "transport/StreamServer.h"

using namespace vorne;
using vorne::testing::RawClient;
using Status = StreamServer::Status;

namespace {

// Raw packet kinds as they appear in the first header byte. They are written out here, so a number
// changed on the server side makes the test fail.
constexpr uint8_t kAccepted = 2, kPing = 6, kPong = 7, kBusy = 11;

// Hands one end of a socket pair to the server. The descriptor has one owner at a time: this
// object until attach, the asio socket from then on.
class SocketPairTransport final : public PeerTransport {
 public:
  explicit SocketPairTransport(int fd) : fd_(fd) {}
  // If attach never ran, there is no asio socket and fd_ still holds the descriptor, so it is
  // closed directly. After attach fd_ is -1 and close() does the work.
  ~SocketPairTransport() override {
    close();
    if (fd_ >= 0) ::close(fd_);
  }
  bool attach(DispatchQueue& queue) override {
    socket_.emplace(queue.context(), asio::local::stream_protocol(), fd_);
    // The asio socket now closes the descriptor. Keeping the number here would make the destructor
    // close it a second time, and by then it may belong to something else.
    fd_ = -1;
    return true;
  }
  void readExactly(std::span<uint8_t> buffer, Handler done) override {
    // async_read calls done once, when the buffer is full or an error occurs. The bytes go
    // straight into the caller's memory, which has to live until then.
    asio::async_read(*socket_, asio::buffer(buffer.data(), buffer.size()), std::move(done));
  }
  void write(std::span<const uint8_t> bytes, Handler done) override {
    asio::async_write(*socket_, asio::buffer(bytes.data(), bytes.size()), std::move(done));
  }
  // Works before attach and when repeated, as the destructor calls it too. Closing the asio socket
  // makes pending reads and writes finish with an error.
  void close() override {
    asio::error_code ignored;
    if (socket_) socket_->close(ignored);
  }
  std::string remoteAddress() const override { return "pair"; }

 private:
  int fd_;
  std::optional<asio::local::stream_protocol::socket> socket_;
};

class AdoptedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StreamServerOptions options;
    options.tickInterval = 0.01;
    options.busyCloseDelay = 0.5;
    options.makeAdvertiser = [] { return nullptr; };
    server = std::make_unique<StreamServer>([](StreamQuality) {},
                                            [this](Status s) {
                                              std::lock_guard lock(mutex);
                                              statuses.push_back(s);
                                              changed.notify_all();
                                            },
                                            options);
    server->start("Test Host", 0);
    ASSERT_TRUE(waitForStatuses(1));
  }

  bool waitForStatuses(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(3),
                            [&] { return statuses.size() >= count; });
  }
  // Needs at least one status in the list, which SetUp has waited for.
  Status lastStatus() {
    std::lock_guard lock(mutex);
    return statuses.back();
  }

  // The test's end of a pair whose other end the server adopted.
  std::unique_ptr<RawClient> adopt() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // The server's side owns fds[0] from here, and the RawClient owns and closes fds[1].
    server->adopt(std::make_unique<SocketPairTransport>(fds[0]));
    return std::make_unique<RawClient>(RawClient::Descriptor{fds[1]});
  }
  std::unique_ptr<RawClient> tcp() { return std::make_unique<RawClient>(server->listeningPort()); }
  // The count is taken before the hello goes out, so a status that arrives before the wait begins
  // is still seen.
  void admit(RawClient& client, const std::string& name) {
    std::size_t before;
    {
      std::lock_guard lock(mutex);
      before = statuses.size();
    }
    ASSERT_TRUE(client.sendHello(name));
    auto accepted = client.readPacket();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->kind, kAccepted);
    ASSERT_TRUE(waitForStatuses(before + 1));
    EXPECT_EQ(lastStatus(), Status::connected(name));
  }
  static void expectBusy(RawClient& client) {
    auto busy = client.readPacket(2.0);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->kind, kBusy);
    EXPECT_TRUE(client.waitForClose(2.0));
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Status> statuses;
  // Declared last and so destroyed first: its callbacks use the mutex, the condition variable and
  // the list above.
  std::unique_ptr<StreamServer> server;
};

TEST_F(AdoptedClientTest, OneClientAtATimeAcrossBothKinds) {
  {
    auto browser = adopt();
    admit(*browser, "Browser");
    auto native = tcp();
    expectBusy(*native);
    // The adopted client is served as any other: pings are answered.
    ASSERT_TRUE(browser->sendPacket(kPing));
    auto pong = browser->readPacket();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->kind, kPong);
  }
  // Statuses so far are waiting, connected for the browser, and waiting again once its end closed.
  // The refused native client added none.
  ASSERT_TRUE(waitForStatuses(3));
  EXPECT_EQ(lastStatus(), Status::waiting());

  auto native = tcp();
  admit(*native, "Tablet");
  auto browser = adopt();
  expectBusy(*browser);
}

TEST_F(AdoptedClientTest, AClientAdoptedWhileNotListeningIsLetGo) {
  server->stop();
  auto browser = adopt();
  EXPECT_TRUE(browser->waitForClose(2.0));
}

}  // namespace
