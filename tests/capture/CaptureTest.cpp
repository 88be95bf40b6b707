#include <future>

#include <gtest/gtest.h>

#include "tests/capture/CaptureFixture.h"

using namespace vorne;

namespace {

using Fixture = vorne::testing::CaptureFixture;

// The window must already be on f.desktop, since its record is looked up here. The id is built
// from the number: window 7 gives "window-7".
MonitorSource windowSource(Fixture& f, uint32_t window) {
  return MonitorSource{"window-" + std::to_string(window), "window",
                       MonitorSource::Input::window(f.windowRecord(window)),
                       MonitorEditor::jianying};
}

MonitorSource patternSource() {
  return MonitorSource{"pattern", "测试图案", MonitorSource::Input::pattern(),
                       MonitorEditor::resolve};
}

}  // namespace

TEST(Capture, TestPatternStreamsKeyframeFirstAtTheLevelsSize) {
  Fixture f;
  ASSERT_EQ(f.start(patternSource()), std::nullopt);
  // The pattern needs no capture stream from the desktop, so starting it leaves this counter at
  // zero.
  EXPECT_EQ(f.desktop.counters().streamsMade, 0);
  f.tick(10);  // not streaming: nothing encoded
  EXPECT_EQ(f.onQueue([&] { return f.canEncodeAsked; }), 0);
  f.capture->setStreaming(true, true);
  // Three ticks a thirtieth of a second apart, at 10, 10.033 and 10.067, give three frames, and
  // the first carries its tick's time, 10.0.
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
    // Five ticks are tried and three become jobs. canEncodeAsked also stops at 3, so ticks four
    // and five are turned away before that question is put.
    for (int i = 0; i < 5; ++i) f.capture->tick(20 + i / 30.0);
    EXPECT_EQ(f.capture->snapshot().encoderJobs, 3);
    EXPECT_EQ(f.canEncodeAsked, 3);
  });
  f.settle();
  f.takeFrames();
}

TEST(Capture, CompletionsOfAReplacedEncoderAreIgnored) {
  Fixture f;
  // Holds encoding back until set_value. Since it is declared after f, it is destroyed first; if
  // an ASSERT returns early, the abandoned promise makes the shared future ready, so a wait on it
  // still ends.
  std::promise<void> open;
  f.codecGate = open.get_future().share();
  ASSERT_EQ(f.start(patternSource()), std::nullopt);
  f.capture->setStreaming(true, true);
  // The first picture is still inside its encoder when a new level replaces it.
  f.tick(21);
  f.capture->setQuality(StreamQuality::light);
  f.tick(21.1);
  auto s = f.state();
  EXPECT_EQ(s.encoderJobs, 1);  // the new encoder counts from zero
  EXPECT_EQ(s.encoderSize, (PixelSize{1280, 720}));
  // Opened only after the state was read; earlier, the new encoder's job could already have
  // finished and the count of 1 would depend on timing.
  open.set_value();
  f.settle();
  const auto frames = f.takeFrames();
  // Two pictures went into encoders, but the 1920-wide one finished for an encoder that had been
  // replaced, so only the 1280-wide one comes out.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].width, 1280);
  // Zero also shows that the old encoder's late completion was not subtracted from the new
  // encoder's count.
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
  // Clears out the frames of ticks 1 and 1.04, so the count below covers tick 2 alone.
  f.takeFrames();
  f.capture->setStreaming(true, true);
  // Switching on sets the flag by itself, before any tick has run.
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
  // A picture that isn't black, so the black found at the end must come from blanking and not from
  // the window.
  f.desktop.setWindowPainter(window, sim::solidPainter(0, 0, 255));
  ASSERT_EQ(f.start(windowSource(f, window)), std::nullopt);
  auto stream = f.desktop.lastStream();
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->configuration().width, 640);
  EXPECT_EQ(stream->configuration().height, 360);

  // Idle samples carry nothing new; the first complete one is reported once.
  stream->deliverFrame(FrameStatus::idle);
  stream->deliverFrame();
  stream->deliverFrame();
  ASSERT_TRUE(f.waitUntil([&] { return f.capture->snapshot().hasCurrent; }));
  // hasCurrent is already true after the second sample. Waiting for all three makes the count of
  // one below cover the repeated complete sample too.
  EXPECT_TRUE(f.waitUntil([&] { return f.desktop.counters().samplesDelivered == 3; }));
  EXPECT_EQ(f.onQueue([&] { return f.frameAvailable; }), 1);
  ASSERT_TRUE(f.state().sourceBounds.has_value());

  f.onQueue([&] { f.capture->setStreaming(true, true); });
  f.tick(5);
  f.settle();
  f.takeFrames();
  // Blank: the picture is dropped and black pictures of the last size follow, starting
  // with a keyframe; a plain window is never reported as paused.
  stream->deliverFrame(FrameStatus::blank);
  ASSERT_TRUE(f.waitUntil([&] { return !f.capture->snapshot().hasCurrent; }));
  EXPECT_TRUE(f.state().mustSendKeyframe);
  f.tick(5.1);
  f.settle();
  auto frames = f.takeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].key);
  EXPECT_EQ(frames[0].width, 640);
  // The list may still hold the picture of tick 5, so the check looks at the last entry, the one
  // made at 5.1.
  const auto coded = f.takeCoded();
  ASSERT_FALSE(coded.empty());
  EXPECT_EQ(coded.back().maxLuma, 16);  // black, limited range
  EXPECT_TRUE(f.onQueue([&] { return f.paused.empty(); }));

  // The picture comes back; onFrameAvailable stays at one call.
  stream->deliverFrame();
  ASSERT_TRUE(f.waitUntil([&] { return f.capture->snapshot().hasCurrent; }));
  EXPECT_EQ(f.onQueue([&] { return f.frameAvailable; }), 1);
}

// Ticks without a new picture submit it as unchanged, and the encoder repeats it without the
// codec; a new sample, a keyframe request and the black picture after a blank go to the codec.
TEST(Capture, TicksWithoutANewPictureAreRepeatedWithoutTheCodec) {
  Fixture f;
  f.repeatableCodec = true;
  const int32_t app = f.desktop.addApplication("com.example.app");
  const uint32_t window = f.desktop.addWindow(app, "Player", Rect(0, 0, 640, 360));
  f.desktop.setWindowPainter(window, sim::solidPainter(0, 0, 255));
  ASSERT_EQ(f.start(windowSource(f, window)), std::nullopt);
  auto stream = f.desktop.lastStream();
  ASSERT_TRUE(stream);
  stream->deliverFrame();
  ASSERT_TRUE(f.waitUntil([&] { return f.capture->snapshot().hasCurrent; }));
  f.onQueue([&] { f.capture->setStreaming(true, true); });

  const auto coded = [&](double time) {
    f.tick(time);
    f.settle();
    const auto frames = f.takeFrames();
    EXPECT_EQ(frames.size(), 1u) << time;
    return f.takeCoded().size();
  };
  EXPECT_EQ(coded(5.0), 1u);  // the first picture, a keyframe
  EXPECT_EQ(coded(5.1), 0u);
  EXPECT_EQ(coded(5.2), 0u);
  stream->deliverFrame();  // a new picture, even of the same pixels, is the codec's
  ASSERT_TRUE(f.waitUntil([&] { return f.desktop.counters().samplesDelivered == 2; }));
  EXPECT_EQ(coded(5.3), 1u);
  EXPECT_EQ(coded(5.4), 0u);
  f.onQueue([&] { f.capture->setStreaming(true, true); });  // asks for a keyframe
  EXPECT_EQ(coded(5.5), 1u);
  stream->deliverFrame(FrameStatus::blank);
  ASSERT_TRUE(f.waitUntil([&] { return !f.capture->snapshot().hasCurrent; }));
  EXPECT_EQ(coded(5.6), 1u);  // the black picture
  EXPECT_EQ(coded(5.7), 0u);
}

TEST(Capture, SamplesOfAnOldStreamAndStopsAfterTheStreamAreIgnored) {
  Fixture f;
  const int32_t app = f.desktop.addApplication("com.example.app");
  const uint32_t window = f.desktop.addWindow(app, "Editor", Rect(0, 0, 320, 200));
  ASSERT_EQ(f.start(windowSource(f, window)), std::nullopt);
  // Held on to so that a sample can still be delivered through this stream after the capture has
  // stopped.
  auto stream = f.desktop.lastStream();
  const Uuid session = f.state().inputSession;
  EXPECT_EQ(f.stop(), std::nullopt);
  EXPECT_EQ(f.desktop.counters().captureStops, 1);
  auto s = f.state();
  EXPECT_NE(s.inputSession, session);
  EXPECT_FALSE(s.hasStream);
  EXPECT_FALSE(s.hasTimer);
  stream->deliver(CaptureSample{FrameStatus::complete, PixelBuffer::make(8, 8), 1});
  EXPECT_TRUE(f.waitUntil([&] { return f.desktop.counters().samplesDelivered == 1; }));
  f.state();  // the sample has been handled once the queue got past it
  EXPECT_FALSE(f.state().hasCurrent);
  EXPECT_EQ(f.onQueue([&] { return f.frameAvailable; }), 0);
  // Nothing left to stop: the service is not asked again.
  EXPECT_EQ(f.stop(), std::nullopt);
  EXPECT_EQ(f.desktop.counters().captureStops, 1);
}

TEST(Capture, TheStreamReadsJustAheadOfTheRunningTick) {
  Fixture f(/*runsTickTimer=*/true);
  const int32_t app = f.desktop.addApplication("com.example.app");
  const uint32_t window = f.desktop.addWindow(app, "Editor", Rect(0, 0, 320, 200));
  // The two uptime readings bracket start, so the first tick has to lie between them.
  const double before = systemUptime();
  ASSERT_EQ(f.start(windowSource(f, window)), std::nullopt);
  const double after = systemUptime();
  ASSERT_TRUE(f.state().hasTimer);
  // The timer's ticks on the system's uptime, whatever clock the capture reads.
  const std::optional<ReadSchedule> schedule = f.desktop.lastStream()->readSchedule();
  ASSERT_TRUE(schedule);
  // The interval is written to nine decimals on purpose: EXPECT_DOUBLE_EQ tolerates only four
  // units in the last place, so 1.0 / 30 would not match.
  EXPECT_DOUBLE_EQ(schedule->interval, 0.033333333);
  EXPECT_GE(schedule->firstTick, before);
  EXPECT_LE(schedule->firstTick, after);
}

TEST(Capture, SystemStopOfAWindowStreamIsReportedAndLeftToTheHost) {
  Fixture f;
  const int32_t app = f.desktop.addApplication("com.example.app");
  const uint32_t window = f.desktop.addWindow(app, "Editor", Rect(0, 0, 320, 200));
  ASSERT_EQ(f.start(windowSource(f, window)), std::nullopt);
  f.desktop.lastStream()->stopBySystem(PlatformError{"窗口已关闭", ""});
  ASSERT_TRUE(f.waitUntil([&] { return !f.errors.empty(); }));
  // Only the error's description reaches the host's list, and it does so once.
  EXPECT_EQ(f.onQueue([&] { return f.errors; }), std::vector<std::string>{"窗口已关闭"});
  EXPECT_TRUE(f.state().hasStream);  // the host decides what follows
}

// Paced by content, a picture is encoded at its intake, not at a tick; one that comes too
// soon after the last encodes goes out when the pacing allows, and the tick only repeats the
// last picture once 100 ms have passed without an encode.
TEST(Capture, ContentPacingEncodesPicturesAsTheyArriveAndRepeatsAfterATenthOfASecond) {
  Fixture f(false, Pacing::content);
  f.repeatableCodec = true;
  const int32_t app = f.desktop.addApplication("com.example.app");
  const uint32_t window = f.desktop.addWindow(app, "Player", Rect(0, 0, 640, 360));
  f.desktop.setWindowPainter(window, sim::solidPainter(0, 0, 255));
  ASSERT_EQ(f.start(windowSource(f, window)), std::nullopt);
  auto stream = f.desktop.lastStream();
  ASSERT_TRUE(stream);
  f.onQueue([&] { f.capture->setStreaming(true, true); });
  const auto framesNow = [&] {
    f.settle();
    return f.takeFrames().size();
  };

  f.clock.set(100);
  stream->deliverFrame();
  ASSERT_TRUE(f.waitUntil([&] { return f.frames.size() == 1; }));  // no tick needed
  f.settle();
  f.takeFrames();
  EXPECT_EQ(f.takeCoded().size(), 1u);

  // An encode may lead its slot by up to an interval: a second picture right after the
  // first goes at once ...
  f.clock.set(100.005);
  stream->deliverFrame();
  ASSERT_TRUE(f.waitUntil([&] { return f.frames.size() == 1; }));
  f.settle();
  f.takeFrames();
  EXPECT_EQ(f.takeCoded().size(), 1u);
  // ... a third is too soon: neither the intake nor a tick encodes it ...
  f.clock.set(100.010);
  stream->deliverFrame();
  ASSERT_TRUE(f.waitUntil([&] { return f.desktop.counters().samplesDelivered == 3; }));
  f.tick(100.012);
  EXPECT_EQ(framesNow(), 0u);
  // ... the pacing's own wake does, once its slot's lead has come (1/30 s on).
  f.clock.set(100.040);
  ASSERT_TRUE(f.waitUntil([&] { return f.frames.size() == 1; }));
  f.settle();
  f.takeFrames();
  EXPECT_EQ(f.takeCoded().size(), 1u);

  // Nothing new: ticks within 100 ms of the last encode send nothing, the next repeats the
  // picture without the codec.
  f.tick(100.075);
  EXPECT_EQ(framesNow(), 0u);
  f.tick(100.107);
  EXPECT_EQ(framesNow(), 0u);
  f.tick(100.140);
  EXPECT_EQ(framesNow(), 1u);
  EXPECT_EQ(f.takeCoded().size(), 0u);
  // A keyframe request is news: the next tick sends it without waiting for 100 ms.
  f.onQueue([&] { f.capture->setStreaming(true, true); });
  f.tick(100.180);
  f.settle();
  const auto frames = f.takeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].key);
}
