// The headless host with --pacing content on a real X server: a demo editor drawing at
// 24 pictures a second gets its own pictures sent, not the tick's 30, and a still picture
// is repeated only every 100 ms or so. Counts are loose: a loaded machine draws, reads and
// sends less, never more.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "tests/app/DisplayProgram.h"
#include "tests/app/WireTestClient.h"
#include "tools/common/H264Decoder.h"

using namespace vorne;
using namespace vorne::test;

namespace {

bool samePicture(const PixelBuffer& a, const PixelBuffer& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  auto la = a.lockReadOnly();
  auto lb = b.lockReadOnly();
  for (int y = 0; y < a.height(); ++y)
    if (std::memcmp(la.row(y), lb.row(y), std::size_t(a.width()) * 4) != 0) return false;
  return true;
}

// What the client saw over a stretch of wall time: media packets, and how many of them
// decoded to the same picture as the one before (repeats).
struct Stretch {
  int packets = 0;
  int repeats = 0;
  double seconds = 0;
  int decodeErrors = 0;
  double perSecond() const { return packets / seconds; }
};

Stretch watch(WireClient& client, H264Decoder& decoder, PixelBufferRef& last, double seconds) {
  Stretch s;
  const int errorsBefore = decoder.decodeErrors();
  const auto start = SteadyClock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (SteadyClock::now() < until) {
    auto media = client.nextMedia();
    if (!media) break;
    ++s.packets;
    for (auto& picture : decoder.decode(media->data)) {
      PixelBufferRef bgra = picture.toBGRA();
      if (last && samePicture(*last, *bgra)) ++s.repeats;
      last = std::move(bgra);
    }
  }
  s.seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  s.decodeErrors = decoder.decodeErrors() - errorsBefore;
  return s;
}

}  // namespace

TEST(PacingHost, ContentPacingSendsTheEditorsPicturesAndRepeatsAStillOneSparingly) {
  const char* display = std::getenv("VORNE_TEST_XVFB_DISPLAY");
  if (!display) GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";

  DisplayProgram editor(VORNE_DEMO_EDITOR_EXECUTABLE,
                        {"jianying", "--size", "640x360", "--position", "40,40", "--fps", "24"},
                        display, {.pipeOutput = true, .pipeInput = true});
  const std::string window = editor.readValue("window");
  ASSERT_FALSE(window.empty()) << "the demo editor printed no window id";

  const uint16_t port = freePort();
  DisplayProgram host(VORNE_MONITOR_EXECUTABLE,
                      {"--headless", "--window", window, "--port", std::to_string(port), "--name",
                       "Pacing Host", "--pacing", "content"},
                      display, {.pipeOutput = true, .pipeInput = true});
  EXPECT_EQ(host.readValue("VORNE_PACING mode"), "content");
  WireClient client;
  ASSERT_TRUE(client.admittedAs(port, "Pacing Viewer"));
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  PixelBufferRef last;

  watch(client, *decoder, last, 1.0);  // the first keyframe and warm-up
  const Stretch moving = watch(client, *decoder, last, 3.0);
  SCOPED_TRACE(::testing::Message() << "moving: " << moving.packets << " packets in "
                                    << moving.seconds << " s, " << moving.repeats << " repeats");
  EXPECT_EQ(moving.decodeErrors, 0);
  ASSERT_GT(moving.packets, 0);
  // The tick would send 30 a second, a fifth of them repeats of the 24 drawn.
  EXPECT_LE(moving.perSecond(), 26.5);
  EXPECT_LE(moving.repeats, moving.packets / 8);

  ASSERT_TRUE(editor.say("still on"));
  watch(client, *decoder, last, 0.5);
  const Stretch still = watch(client, *decoder, last, 2.0);
  SCOPED_TRACE(::testing::Message() << "still: " << still.packets << " packets in " << still.seconds
                                    << " s, " << still.repeats << " repeats");
  EXPECT_EQ(still.decodeErrors, 0);
  // A repeat every 100 ms (the editor repaints the same picture at 24 a second all along),
  // and the stream never stops.
  EXPECT_LE(still.perSecond(), 13.0);
  EXPECT_GE(still.packets, 4);
  EXPECT_GE(still.repeats, still.packets - 1);
}
