// The headless host end to end: the real executable streaming the test pattern over
// loopback to a client that speaks the wire bytes and decodes what arrives.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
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
