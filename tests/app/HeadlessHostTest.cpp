// The headless host end to end: the real executable streaming the test pattern over
// loopback to a client that speaks the wire bytes and decodes what arrives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "tools/common/H264Decoder.h"
#include "transport/Wire.h"

using namespace vorne;
using Clock_ = std::chrono::steady_clock;

namespace {

uint16_t freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  close(s);
  return ntohs(address.sin_port);
}

// A client that speaks only the wire's bytes, over a blocking socket with timeouts.
class WireClient {
 public:
  // Retries while the host is still coming up (it listens once the first picture is in).
  bool connectTo(uint16_t port, double seconds) {
    const auto until = Clock_::now() + std::chrono::duration<double>(seconds);
    while (Clock_::now() < until) {
      fd_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
      close(fd_);
      fd_ = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  ~WireClient() { disconnect(); }
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  void send(Wire::Kind kind, std::span<const uint8_t> payload = {}) {
    auto bytes = Wire::encodePacket(kind, payload);
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  void hello(std::string name) {
    Wire::Hello h;
    h.id = Uuid::random();
    h.name = std::move(name);
    const std::string json = Wire::encodeHello(h);
    send(Wire::Kind::hello, std::span(reinterpret_cast<const uint8_t*>(json.data()), json.size()));
  }

  // The next packet, or nothing on timeout or when the host closed (closed() tells).
  std::optional<Wire::Packet> next(double seconds = 5) {
    const auto until = Clock_::now() + std::chrono::duration<double>(seconds);
    while (packets_.empty() && !closed_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock_::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      uint8_t buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      reader_.feed(std::span<const uint8_t>(buffer, n),
                   [&](Wire::Packet packet) { packets_.push_back(std::move(packet)); });
    }
    if (packets_.empty()) return std::nullopt;
    auto packet = std::move(packets_.front());
    packets_.pop_front();
    return packet;
  }
  // The next media packet, acknowledged; other packets are skipped.
  std::optional<Wire::Packet> nextMedia(double seconds = 5) {
    while (auto packet = next(seconds)) {
      if (Wire::isMedia(packet->kind)) {
        send(Wire::Kind::ack);
        return packet;
      }
    }
    return std::nullopt;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  Wire::PacketReader reader_;
  std::deque<Wire::Packet> packets_;
  bool closed_ = false;
};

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
    ASSERT_TRUE(client.connectTo(port_, 10));
    client.hello(name);
    auto accepted = client.next();
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->kind, Wire::Kind::accepted);
  }

  uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> host_;
};

struct Rgb {
  int r, g, b;
};

Rgb rgbAt(const PixelBuffer& bgra, int x, int y) {
  auto lock = bgra.lockReadOnly();
  const uint8_t* p = lock.row(y) + x * 4;
  return {p[2], p[1], p[0]};
}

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
