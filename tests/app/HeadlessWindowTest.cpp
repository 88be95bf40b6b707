// The headless host on a real X server: one demo editor window captured, encoded and
// streamed, also while another window covers it.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "tests/app/DisplayProgram.h"
#include "tests/app/WireTestClient.h"
#include "tools/common/H264Decoder.h"

using namespace vorne;
using namespace vorne::test;

namespace {

int grey(const PixelBuffer& bgra, int x, int y) {
  auto lock = bgra.lockReadOnly();
  return lock.row(y)[x * 4 + 1];
}

// Mean absolute difference of the green channel over the whole picture.
double difference(const PixelBuffer& a, const PixelBuffer& b) {
  auto la = a.lockReadOnly();
  auto lb = b.lockReadOnly();
  double sum = 0;
  for (int y = 0; y < a.height(); y += 2)
    for (int x = 0; x < a.width(); x += 2)
      sum += std::abs(la.row(y)[x * 4 + 1] - lb.row(y)[x * 4 + 1]);
  return sum / ((a.height() / 2) * (a.width() / 2));
}

}  // namespace

TEST(HeadlessWindow, StreamsACoveredDemoEditorWindowWithFreshPictures) {
  const char* display = std::getenv("VORNE_TEST_XVFB_DISPLAY");
  if (!display) GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";

  DisplayProgram editor(VORNE_DEMO_EDITOR_EXECUTABLE,
                        {"jianying", "--size", "640x360", "--position", "40,40"}, display,
                        {.pipeOutput = true});
  const std::string window = editor.readValue("window");
  ASSERT_FALSE(window.empty()) << "the demo editor printed no window id";
  // A full-screen window on top of it, with another background grey.
  DisplayProgram cover(VORNE_DEMO_EDITOR_EXECUTABLE, {"finalcut", "--primary"}, display,
                       {.pipeOutput = true});
  ASSERT_FALSE(cover.readValue("window").empty());

  const uint16_t port = freePort();
  DisplayProgram host(
      VORNE_MONITOR_EXECUTABLE,
      {"--headless", "--window", window, "--port", std::to_string(port), "--name", "Window Host"},
      display, {.pipeOutput = false});
  WireClient client;
  ASSERT_TRUE(client.admittedAs(port, "Window Viewer"));

  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  std::vector<PixelBufferRef> pictures;
  for (int i = 0; i < 45; ++i) {
    auto media = client.nextMedia();
    ASSERT_TRUE(media) << "after " << i << " media packets";
    for (auto& picture : decoder->decode(media->data)) pictures.push_back(picture.toBGRA());
  }
  ASSERT_GE(pictures.size(), 30u);
  EXPECT_EQ(decoder->decodeErrors(), 0);
  const PixelBuffer& last = *pictures.back();
  // Windows are captured at their own pixels: 1:1 on this unscaled desktop.
  EXPECT_EQ(last.width(), 640);
  EXPECT_EQ(last.height(), 360);
  // The window's own player grey (38), not the covering window's (22).
  EXPECT_NEAR(grey(last, 4, 4), 38, 6);
  // The picture moves: later pictures differ from the first.
  EXPECT_GT(difference(*pictures.front(), last), 0.5);
}
