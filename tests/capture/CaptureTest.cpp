#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "capture/Capture.h"
#include "platform/sim/SimDesktop.h"

using namespace vorne;

namespace {

// A capture on the simulated desktop whose tick the test drives by hand.
struct Fixture {
  ManualClock clock{100};
  sim::SimDesktop desktop{clock.clock()};
  std::shared_ptr<Capture> capture;
  std::mutex mutex;
  std::vector<EncodedFrame> frames;
  int canEncodeAsked = 0;
  int frameAvailable = 0;
  std::vector<bool> paused;
  std::vector<std::string> errors;

  Fixture() {
    Capture::Options options;
    options.clock = clock.clock();
    options.runsTickTimer = false;
    capture = Capture::create(desktop.platform().screenCapture, options);
    capture->onFrameAvailable = [this] { ++frameAvailable; };
    capture->onSourcePaused = [this](bool p) { paused.push_back(p); };
    capture->onError = [this](PlatformError e) { errors.push_back(e.description); };
    capture->setOutput(
        [this](EncodedFrame frame) {
          std::lock_guard guard(mutex);
          frames.push_back(std::move(frame));
        },
        [this] {
          ++canEncodeAsked;
          return true;
        });
  }

  ~Fixture() {
    stop();
    capture.reset();
  }

  std::optional<PlatformError> start(MonitorSource source) {
    std::promise<std::optional<PlatformError>> done;
    capture->start(std::move(source), [&](std::optional<PlatformError> e) { done.set_value(e); });
    return done.get_future().get();
  }
  std::optional<PlatformError> stop() {
    std::promise<std::optional<PlatformError>> done;
    capture->stop([&](std::optional<PlatformError> e) { done.set_value(e); });
    return done.get_future().get();
  }
  template <class F>
  auto onQueue(F&& f) {
    return capture->queue().sync(std::forward<F>(f));
  }
  Capture::Snapshot state() {
    return onQueue([&] { return capture->snapshot(); });
  }
  void tick(double now) {
    onQueue([&] { capture->tick(now); });
  }
  // Waits until every submitted encode has completed on the capture queue.
  void settle() {
    for (int i = 0; i < 2000; ++i) {
      if (state().encoderJobs == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FAIL() << "encodes did not complete";
  }
  std::vector<EncodedFrame> takeFrames() {
    std::lock_guard guard(mutex);
    return std::exchange(frames, {});
  }

  MonitorSource windowSource(uint32_t window) {
    auto content = fetch();
    for (auto& w : content.windows)
      if (w->windowID == window)
        return MonitorSource{"window-" + std::to_string(window), "window",
                             MonitorSource::Input::window(w), MonitorEditor::jianying};
    ADD_FAILURE() << "window " << window << " not in the content";
    return MonitorSource{"", "", MonitorSource::Input::pattern(), MonitorEditor::resolve};
  }
  ShareableContent fetch() {
    std::promise<ShareableContent> done;
    desktop.platform().screenCapture->getShareableContent(
        [&](std::optional<ShareableContent> c, std::optional<PlatformError>) {
          done.set_value(*c);
        });
    return done.get_future().get();
  }
};

MonitorSource patternSource() {
  return MonitorSource{"pattern", "测试图案", MonitorSource::Input::pattern(),
                       MonitorEditor::resolve};
}

}  // namespace

TEST(Capture, TestPatternStreamsKeyframeFirstAtTheLevelsSize) {
  Fixture f;
  ASSERT_EQ(f.start(patternSource()), std::nullopt);
  EXPECT_EQ(f.desktop.counters().streamsMade, 0);
  f.tick(10);  // not streaming: nothing encoded
  EXPECT_EQ(f.canEncodeAsked, 0);
  f.capture->setStreaming(true, true);
  for (int i = 0; i < 3; ++i) f.tick(10 + i / 30.0);
  f.settle();
  auto frames = f.takeFrames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[0].key);
  EXPECT_FALSE(frames[1].key);
  EXPECT_EQ(frames[0].width, 1920);
  EXPECT_EQ(frames[0].height, 1080);
  EXPECT_FALSE(frames[0].pictureWidth.has_value());
  ASSERT_TRUE(frames[0].presentationTime.has_value());
  EXPECT_DOUBLE_EQ(*frames[0].presentationTime, 10.0);

  // A new level makes a new encoder and a keyframe.
  f.capture->setQuality(StreamQuality::light);
  f.tick(11);
  f.settle();
  frames = f.takeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].key);
  EXPECT_EQ(frames[0].width, 1280);
  EXPECT_EQ(frames[0].quality, StreamQuality::light);
}

TEST(Capture, AtMostThreeEncodesInFlightAndReplacedEncodersAreIgnored) {
  Fixture f;
  ASSERT_EQ(f.start(patternSource()), std::nullopt);
  f.capture->setStreaming(true, true);
  // Completions come back through the capture queue, so none lands inside this block.
  f.onQueue([&] {
    for (int i = 0; i < 5; ++i) f.capture->tick(20 + i / 30.0);
    EXPECT_EQ(f.capture->snapshot().encoderJobs, 3);
    EXPECT_EQ(f.canEncodeAsked, 3);
  });
  f.settle();
  f.takeFrames();

  // Replace the encoder while its pictures are in flight: the new one starts counting at
  // zero and only its frames come out.
  f.onQueue([&] {
    f.capture->tick(21);
    f.capture->setQuality(StreamQuality::light);
  });
  f.onQueue([&] { f.capture->tick(21.1); });
  f.settle();
  for (auto& frame : f.takeFrames()) EXPECT_EQ(frame.width, 1280);
  EXPECT_EQ(f.state().encoderJobs, 0);
}

TEST(Capture, StreamingOffDropsTheEncoderAndOnAgainForcesAKeyframe) {
  Fixture f;
  ASSERT_EQ(f.start(patternSource()), std::nullopt);
  f.capture->setStreaming(true, true);
  f.tick(1);
  f.tick(1.04);
  f.settle();
  f.capture->setStreaming(false, false);
  auto s = f.state();
  EXPECT_FALSE(s.encoderSize.has_value());
  EXPECT_EQ(s.encoderJobs, 0);
  EXPECT_FALSE(s.streaming);
  f.takeFrames();
  f.capture->setStreaming(true, true);
  EXPECT_TRUE(f.state().mustSendKeyframe);
  f.tick(2);
  f.settle();
  auto frames = f.takeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].key);
}

TEST(Capture, WindowIntakeKeepsTheNewestPictureAndBlanksToBlack) {
  Fixture f;
  const int32_t app = f.desktop.addApplication("com.example.app");
  const uint32_t window = f.desktop.addWindow(app, "Player", Rect(0, 0, 640, 360));
  f.desktop.setWindowPainter(window, sim::solidPainter(0, 0, 255));
  ASSERT_EQ(f.start(f.windowSource(window)), std::nullopt);
  auto stream = f.desktop.lastStream();
  ASSERT_TRUE(stream);
  // Windows are asked for at twice their size in points, opaque black outside.
  EXPECT_EQ(stream->configuration().width, 1280);
  EXPECT_EQ(stream->configuration().height, 720);
  EXPECT_EQ(stream->configuration().backgroundColor, CaptureBackground::opaqueBlack);
  EXPECT_EQ(stream->configuration().queueDepth, 4);

  stream->deliverFrame(FrameStatus::idle);
  f.state();
  EXPECT_FALSE(f.state().hasCurrent);
  stream->deliverFrame();
  stream->deliverFrame();
  auto s = f.state();
  EXPECT_TRUE(s.hasCurrent);
  EXPECT_EQ(f.frameAvailable, 1);
  ASSERT_TRUE(s.sourceBounds.has_value());

  f.onQueue([&] { f.capture->setStreaming(true, true); });
  f.tick(5);
  f.settle();
  f.takeFrames();
  // Blank: the picture is dropped and black pictures of the last size follow, starting
  // with a keyframe; a plain window is never reported as paused.
  stream->deliverFrame(FrameStatus::blank);
  s = f.state();
  EXPECT_FALSE(s.hasCurrent);
  EXPECT_TRUE(s.mustSendKeyframe);
  f.tick(5.1);
  f.settle();
  auto frames = f.takeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].key);
  EXPECT_EQ(frames[0].width, 1280);
  EXPECT_TRUE(f.paused.empty());

  // The picture comes back; onFrameAvailable stays at one call.
  stream->deliverFrame();
  EXPECT_TRUE(f.state().hasCurrent);
  EXPECT_EQ(f.frameAvailable, 1);
}

TEST(Capture, SamplesOfAnOldStreamAndStopsAfterTheStreamAreIgnored) {
  Fixture f;
  const int32_t app = f.desktop.addApplication("com.example.app");
  const uint32_t window = f.desktop.addWindow(app, "Editor", Rect(0, 0, 320, 200));
  ASSERT_EQ(f.start(f.windowSource(window)), std::nullopt);
  auto stream = f.desktop.lastStream();
  const Uuid session = f.state().inputSession;
  EXPECT_EQ(f.stop(), std::nullopt);
  EXPECT_EQ(f.desktop.counters().captureStops, 1);
  EXPECT_NE(f.state().inputSession, session);
  stream->deliver(CaptureSample{FrameStatus::complete, PixelBuffer::make(8, 8), 1});
  EXPECT_FALSE(f.state().hasCurrent);
  EXPECT_EQ(f.frameAvailable, 0);
  // Nothing left to stop: the service is not asked again.
  EXPECT_EQ(f.stop(), std::nullopt);
  EXPECT_EQ(f.desktop.counters().captureStops, 1);
}

TEST(Capture, FailedStartLeavesNoStreamAndSystemStopReportsTheError) {
  Fixture f;
  const int32_t app = f.desktop.addApplication("com.example.app");
  const uint32_t window = f.desktop.addWindow(app, "Editor", Rect(0, 0, 320, 200));
  f.desktop.failNextStreamStart(PlatformError{"录屏启动失败", ""});
  auto error = f.start(f.windowSource(window));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->description, "录屏启动失败");
  EXPECT_FALSE(f.state().hasStream);

  Fixture g;
  const int32_t app2 = g.desktop.addApplication("com.example.app");
  const uint32_t window2 = g.desktop.addWindow(app2, "Editor", Rect(0, 0, 320, 200));
  ASSERT_EQ(g.start(g.windowSource(window2)), std::nullopt);
  g.desktop.lastStream()->stopBySystem(PlatformError{"窗口已关闭", ""});
  g.state();
  ASSERT_EQ(g.errors.size(), 1u);
  EXPECT_EQ(g.errors[0], "窗口已关闭");
  EXPECT_TRUE(g.state().hasStream);  // the host decides what follows
}
