// A Jianying player window on the simulated desktop, captured by a CaptureFixture whose
// clock and tick the test moves together.
#pragma once

#include <gtest/gtest.h>

#include "tests/analysis/FrameDrawing.h"
#include "tests/capture/CaptureFixture.h"

namespace vorne::testing {

// The player's grey with a 16:9 film picture as high as the player leaves between its
// 72-point bands, centred, as Jianying lays it out; `scale` is pixels per point.
inline sim::Painter playerPicture(double scale) {
  return [=](PixelBuffer& buffer) {
    fillRect(buffer, 0, 0, buffer.width(), buffer.height(), kPlayerGrey);
    const int64_t band = std::llround(72 * scale);
    const int64_t height = buffer.height() - 2 * band;
    const int64_t width = height * 16 / 9;
    fillRect(buffer, (buffer.width() - width) / 2, band, width, height, kPicture);
  };
}

struct PlayerScene {
  CaptureFixture& f;
  double scale = 1;
  int32_t pid = 0;
  uint32_t window = 0;

  explicit PlayerScene(CaptureFixture& fixture, double pixelsPerPoint = 1,
                       Rect frame = Rect(100, 50, 1280, 720))
      : f(fixture), scale(pixelsPerPoint) {
    f.desktop.setPixelsPerPoint(pixelsPerPoint);
    pid = f.desktop.addApplication("com.lemon.lvpro", "JianyingPro");
    window = addPlayerWindow("Player", frame);
  }

  uint32_t addPlayerWindow(std::optional<std::string> title,
                           Rect frame = Rect(100, 50, 1280, 720)) {
    const uint32_t id = f.desktop.addWindow(pid, std::move(title), frame);
    f.desktop.setWindowPainter(id, playerPicture(scale));
    return id;
  }

  std::optional<PlatformError> start() {
    return f.start(MonitorSource::jianyingPlayer(f.windowRecord(window)));
  }
  // Started and framed once: where the stories of a player that changes begin.
  ::testing::AssertionResult startFramed() {
    if (auto error = start()) return ::testing::AssertionFailure() << error->description;
    if (!frameUntilFramed(1)) return ::testing::AssertionFailure() << "never framed";
    return ::testing::AssertionSuccess();
  }
  // The player closed and detached again: a new window of the same process, seen by the
  // capture's queue.
  uint32_t reopenPlayer() {
    f.desktop.removeWindow(window);
    const uint32_t id = addPlayerWindow("Player", Rect(200, 80, 1280, 720));
    f.onQueue([] {});
    return id;
  }

  double now() const { return f.clock.now(); }

  // Moves the clock on and runs one tick at the new time.
  void tickAfter(double seconds) {
    f.clock.advance(seconds);
    f.tick(f.clock.now());
  }

  // Posts one picture of what the current stream shows and waits until it is taken in.
  void deliver() {
    auto stream = f.desktop.lastStream();
    ASSERT_TRUE(stream);
    stream->deliverFrame();
    f.onQueue([] {});
  }
  void deliver(CaptureSample sample) {
    f.desktop.lastStream()->deliver(std::move(sample));
    f.onQueue([] {});
  }

  // Pictures and ticks 0.1 s apart until a picture rectangle has been confirmed `count`
  // times in all; false when that takes more than 20 rounds.
  bool frameUntilFramed(size_t count) {
    for (int i = 0; i < 20; ++i) {
      deliver();
      tickAfter(0.1);
      if (f.onQueue([&] { return f.framings.size(); }) >= count) return true;
    }
    return false;
  }

  Capture::JianyingSnapshot player() {
    return f.onQueue([&] { return f.capture->jianyingSnapshot(); });
  }
  // Waits until no rebind is running any more.
  bool settleRebind() {
    return f.waitUntil([&] { return !f.capture->jianyingSnapshot().rebindingWindow; });
  }
};

}  // namespace vorne::testing
