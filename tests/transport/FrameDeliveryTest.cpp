/*
 * Checks the rules that decide, for each encoded frame, whether it is sent, dropped or ignored,
 * and which status JSON goes with it. No sockets or threads are involved: the tests pass in the
 * admitted flag and the time, then read the returned decision and the counters. A source is bound
 * with beginSource, frames go through offer, and acknowledge takes them out of flight and feeds
 * the encoding window. Dropped frames are counted and ignored ones are not, and after either a
 * drop or a change of source only a keyframe starts the stream again.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/FrameDelivery.h"

using namespace vorne;
using Outcome = FrameDelivery::Decision::Outcome;

namespace {

// The defaults match the format Streaming has already sent, so such a frame needs no new status. A
// presentation time is set, which leaves the choice of a timed kind to the client flag.
EncodedFrame frame(bool key, std::size_t bytes = 100, int width = 1920, int height = 1080,
                   StreamQuality quality = StreamQuality::balanced) {
  EncodedFrame f;
  f.quality = quality;
  f.width = width;
  f.height = height;
  f.key = key;
  f.data.assign(bytes, 0xAB);
  f.presentationTime = 12.5;
  return f;
}

// A delivery with one source bound, as the model leaves it, and a first keyframe sent.
struct Streaming {
  FrameDelivery delivery;
  Uuid generation = Uuid::random();
  // Seconds on a clock the tests move by hand; offer stamps frames with it and acknowledge
  // measures against it.
  double now = 100;
  Streaming() {
    delivery.beginSource(generation, std::nullopt, true);
    EXPECT_EQ(offer(frame(true)).outcome, Outcome::sent);
  }
  FrameDelivery::Decision offer(const EncodedFrame& f, bool timed = false) {
    return delivery.offer(f, generation, true, timed, now);
  }
};

}  // namespace

// The constructor's keyframe and five deltas make six in flight, which is the starting window.
// Each refusal with an admitted client counts as a throttled tick, while the refusal without a
// client leaves the count at 0. One acknowledgement brings the count to five and opens the window.
TEST(FrameDelivery, CanEncodeOnlyWhenAdmittedAndWithinTheWindow) {
  FrameDelivery idle;
  EXPECT_FALSE(idle.canEncodeFrame(false));
  EXPECT_EQ(idle.throttleTicks(), 0);

  Streaming s;  // one frame in flight
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s.offer(frame(false)).outcome, Outcome::sent);
  EXPECT_EQ(s.delivery.inFlight().size(), 6u);
  EXPECT_FALSE(s.delivery.canEncodeFrame(true));
  EXPECT_FALSE(s.delivery.canEncodeFrame(true));
  EXPECT_EQ(s.delivery.throttleTicks(), 2);
  s.delivery.acknowledge(true, s.now);
  EXPECT_TRUE(s.delivery.canEncodeFrame(true));
}

// A single frame is in flight, far below the window of six, so only its bytes can be what refuses
// encoding.
TEST(FrameDelivery, BytesInFlightStopEncodingAtOneMillion) {
  for (auto [bytes, allowed] : {std::pair{999'999u, true}, std::pair{1'000'000u, false}}) {
    FrameDelivery d;
    const auto generation = Uuid::random();
    d.beginSource(generation, std::nullopt, true);
    ASSERT_EQ(d.offer(frame(true, bytes), generation, true, false, 0).outcome, Outcome::sent);
    EXPECT_EQ(d.canEncodeFrame(true), allowed) << bytes;
  }
}

// The delta before the keyframe is ignored. The picture size is in the status because it was set
// on the frame; unset fields are left out of the JSON.
TEST(FrameDelivery, FirstFrameMustBeAKeyframeAndCarriesAStatus) {
  FrameDelivery d;
  const auto generation = Uuid::random();
  d.beginSource(generation, "正在切换", true);
  EXPECT_EQ(d.offer(frame(false), generation, true, false, 0).outcome, Outcome::ignored);
  auto key = frame(true);
  key.pictureWidth = 3840;
  key.pictureHeight = 2160;
  const auto decision = d.offer(key, generation, true, false, 0);
  EXPECT_EQ(decision.outcome, Outcome::sent);
  EXPECT_EQ(decision.mediaKind, Wire::Kind::keyframe);
  // The new source's first keyframe goes out without the note, which is then cleared.
  EXPECT_EQ(decision.statusJson,
            R"({"height":1080,"pictureHeight":2160,"pictureWidth":3840,"quality":2,"width":1920})");
  EXPECT_EQ(d.sourceMessage(), std::nullopt);
  EXPECT_FALSE(d.waitingForSourceKeyframe());
}

TEST(FrameDelivery, IgnoresFramesOfOtherLevelsGenerationsAndWithoutAClient) {
  Streaming s;
  EXPECT_EQ(s.delivery.offer(frame(true), s.generation, false, false, 0).outcome, Outcome::ignored);
  EXPECT_EQ(s.offer(frame(true, 100, 1280, 720, StreamQuality::light)).outcome, Outcome::ignored);
  EXPECT_EQ(s.delivery.offer(frame(true), Uuid::random(), true, false, 0).outcome,
            Outcome::ignored);
  EXPECT_EQ(s.delivery.offer(frame(true), std::nullopt, true, false, 0).outcome, Outcome::ignored);
  // Only the constructor's keyframe counts. Ignored frames change neither counter, unlike frames
  // dropped by a flow limit.
  EXPECT_EQ(s.delivery.sentFrames(), 1);
  EXPECT_EQ(s.delivery.droppedFrames(), 0);

  FrameDelivery unbound;  // no source yet: frames without generation pass
  EXPECT_EQ(unbound.offer(frame(true), std::nullopt, true, false, 0).outcome, Outcome::sent);
}

TEST(FrameDelivery, FlowLimitsDropAndThenWaitForAKeyframe) {
  struct Case {
    const char* name;
    std::size_t framesBefore;
    std::size_t bytesBefore;
    std::size_t bytes;
    bool key;
  };
  // In the second case a 10-byte keyframe and 14 deltas make fifteen in flight, so the next frame
  // is dropped. In the third, 1,500,000 + 10 + 500,001 = 2,000,011 bytes is over two million.
  const std::vector<Case> cases = {
      {"oversized frame", 0, 0, 2'000'001, true},
      {"fifteen in flight", 14, 10, 10, true},
      {"two million bytes in flight", 1, 1'500'000, 500'001, true},
  };
  for (const auto& c : cases) {
    Streaming s;
    if (c.bytesBefore) {
      // Takes the constructor's 100-byte keyframe out of flight, so the frames and bytes set up
      // below are exact.
      s.delivery.acknowledge(true, s.now);
      ASSERT_EQ(s.offer(frame(true, c.bytesBefore)).outcome, Outcome::sent);
    }
    for (std::size_t i = 0; i < c.framesBefore; ++i)
      ASSERT_EQ(s.offer(frame(false, 10)).outcome, Outcome::sent) << c.name;
    EXPECT_EQ(s.offer(frame(c.key, c.bytes)).outcome, Outcome::dropped) << c.name;
    EXPECT_EQ(s.delivery.droppedFrames(), 1) << c.name;
    while (!s.delivery.inFlight().empty()) s.delivery.acknowledge(true, s.now);
    // Nothing is in flight any more, so no limit applies. The delta is refused only because a
    // keyframe has to follow the drop, and that doesn't raise the dropped count.
    EXPECT_EQ(s.offer(frame(false)).outcome, Outcome::ignored) << c.name;
    EXPECT_EQ(s.delivery.droppedFrames(), 1) << c.name;
    EXPECT_EQ(s.offer(frame(true)).outcome, Outcome::sent) << c.name;
  }
  Streaming exact;  // exactly two million in flight is within the limit
  // Without this the constructor's 100 bytes would still count and push the total over two
  // million.
  exact.delivery.acknowledge(true, exact.now);
  EXPECT_EQ(exact.offer(frame(true, 2'000'000)).outcome, Outcome::sent);
}

TEST(FrameDelivery, PictureSizeOrNoteChangeResendsStatusWithoutAKeyframe) {
  Streaming s;
  auto delta = frame(false);
  EXPECT_EQ(s.offer(delta).statusJson, std::nullopt);
  delta.pictureWidth = 1000;
  auto decision = s.offer(delta);
  EXPECT_EQ(decision.outcome, Outcome::sent);
  EXPECT_EQ(decision.statusJson, R"({"height":1080,"pictureWidth":1000,"quality":2,"width":1920})");
  // A note change goes out at once because a status was sent in this session.
  EXPECT_EQ(
      s.delivery.updateSourceMessage("画面比例已变", true),
      R"({"height":1080,"pictureWidth":1000,"quality":2,"sourceMessage":"画面比例已变","width":1920})");
  // The same note again changes nothing, so nothing is sent; the next frame needs no status
  // either.
  EXPECT_EQ(s.delivery.updateSourceMessage("画面比例已变", true), std::nullopt);
  EXPECT_EQ(s.offer(delta).statusJson, std::nullopt);
}

TEST(FrameDelivery, WidthChangeWaitsForTheKeyframeAndSendsItsStatus) {
  Streaming s;
  // A delta can't be decoded at a new size, so it is ignored and a keyframe is requested.
  EXPECT_EQ(s.offer(frame(false, 100, 1280, 720)).outcome, Outcome::ignored);
  EXPECT_TRUE(s.delivery.needsKeyframe());
  const auto decision = s.offer(frame(true, 100, 1280, 720));
  EXPECT_EQ(decision.outcome, Outcome::sent);
  EXPECT_EQ(decision.statusJson, R"({"height":720,"quality":2,"width":1280})");
}

TEST(FrameDelivery, TimedKindsOnlyForTimedClientsAndFramesWithATime) {
  Streaming s;
  EXPECT_EQ(s.offer(frame(false), true).mediaKind, Wire::Kind::timedDelta);
  EXPECT_TRUE(s.offer(frame(false), true).timed);
  auto untimed = frame(false);
  untimed.presentationTime.reset();
  EXPECT_EQ(s.offer(untimed, true).mediaKind, Wire::Kind::delta);
  EXPECT_EQ(s.offer(frame(false), false).mediaKind, Wire::Kind::delta);
  // After the reset a keyframe is needed again, and it takes the timed kind just as deltas do.
  s.delivery.resetSession();
  EXPECT_EQ(s.offer(frame(true), true).mediaKind, Wire::Kind::timedKeyframe);
}

TEST(FrameDelivery, NotesAfterBeginSource) {
  FrameDelivery d;
  const auto generation = Uuid::random();
  // No picture format sent yet in this session: the note goes out alone.
  EXPECT_EQ(d.beginSource(generation, "正在切换", true),
            R"({"height":0,"quality":2,"sourceMessage":"正在切换","width":0})");
  EXPECT_EQ(d.updateSourceMessage(std::nullopt, true), std::nullopt);
  EXPECT_EQ(d.sourceMessage(), "正在切换");  // clearing waits for the first keyframe
  EXPECT_EQ(d.updateSourceMessage("新的说明", true),
            R"({"height":0,"quality":2,"sourceMessage":"新的说明","width":0})");
  EXPECT_EQ(d.sourceMessage(), "新的说明");

  Streaming s;
  // The format sent for the earlier source is still known in this session, so the note carries
  // 1920 by 1080 and not zeros.
  EXPECT_EQ(s.delivery.beginSource(Uuid::random(), "切换中", true),
            R"({"height":1080,"quality":2,"sourceMessage":"切换中","width":1920})");
  EXPECT_EQ(s.delivery.updateSourceMessage("提示", false), std::nullopt);  // not admitted
}

TEST(FrameDelivery, AcknowledgementsSizeTheWindowByTheNinetiethPercentile) {
  // Each case records a single delay, so that delay is the percentile. The window stays at 6 for
  // short delays and reaches 12 at 0.4 seconds.
  const std::vector<std::pair<double, int>> cases = {{0.05, 6},  {0.15, 7}, {0.2, 8},
                                                     {0.25, 10}, {0.4, 12}, {0.0, 6}};
  for (auto [delay, window] : cases) {
    Streaming s;
    s.now += delay;
    s.delivery.acknowledge(true, s.now);
    EXPECT_EQ(s.delivery.encodingWindow(), window) << delay;
  }
}

TEST(FrameDelivery, KeepsTheThirtyTwoNewestDelaysAndIgnoresStrayAcks) {
  Streaming s;
  s.delivery.acknowledge(true, s.now);
  s.delivery.acknowledge(true, s.now);  // nothing in flight
  EXPECT_EQ(s.delivery.acknowledgementDelays().size(), 1u);
  // With the first acknowledgement above, 34 delays are recorded and the two oldest fall out. Each
  // frame is acknowledged before the next, so no flow limit interferes.
  for (int i = 0; i < 33; ++i) {
    ASSERT_EQ(s.offer(frame(i == 0)).outcome, Outcome::sent);
    s.now += 0.001;
    s.delivery.acknowledge(true, s.now);
  }
  EXPECT_EQ(s.delivery.acknowledgementDelays().size(), 32u);
  EXPECT_NEAR(s.delivery.acknowledgementDelays().back(), 0.001, 1e-9);

  Streaming late;  // a clock that went back gives a delay of 0
  late.now -= 1;
  late.delivery.acknowledge(true, late.now);
  EXPECT_EQ(late.delivery.acknowledgementDelays().back(), 0.0);
}

TEST(FrameDelivery, ReportLine) {
  Streaming s;
  EXPECT_EQ(s.delivery.reportLine(),
            "VORNE_SEND sent=1 dropped=0 throttled=0 pending=1 window=6 ackMs=0");
  // 37.9 ms is reported as 37: the fraction is cut off, not rounded.
  s.now += 0.0379;
  s.delivery.acknowledge(true, s.now);
  // Three million bytes is over the frame limit, so this counts as dropped. The query after it has
  // no admitted client and leaves throttled at 0.
  s.offer(frame(false, 3'000'000));
  s.delivery.canEncodeFrame(false);
  EXPECT_EQ(s.delivery.reportLine(),
            "VORNE_SEND sent=1 dropped=1 throttled=0 pending=0 window=6 ackMs=37");
}

// Asking for the current level returns false and changes nothing. A new level forgets the sent
// format, so old-level frames and new-level deltas are ignored until a new-level keyframe brings
// its status.
TEST(FrameDelivery, QualityChangeAndSessionResetRequireStatusAndKeyframe) {
  Streaming s;
  EXPECT_FALSE(s.delivery.requestQuality(StreamQuality::balanced));
  EXPECT_TRUE(s.delivery.requestQuality(StreamQuality::ultra));
  EXPECT_EQ(s.delivery.sentFormat(), std::nullopt);
  EXPECT_EQ(s.offer(frame(true)).outcome, Outcome::ignored);  // old level
  EXPECT_EQ(s.offer(frame(false, 10, 1920, 1080, StreamQuality::ultra)).outcome, Outcome::ignored);
  auto key = s.offer(frame(true, 10, 1920, 1080, StreamQuality::ultra));
  EXPECT_EQ(key.statusJson, R"({"height":1080,"quality":4,"width":1920})");

  s.delivery.resetSession();
  EXPECT_TRUE(s.delivery.inFlight().empty());
  EXPECT_EQ(s.delivery.bytesInFlight(), 0u);
  EXPECT_EQ(s.delivery.encodingWindow(), 6);
  EXPECT_EQ(s.delivery.quality(), StreamQuality::ultra);  // survives
  // The total covers the constructor's keyframe and the ultra one; a session reset doesn't clear
  // it.
  EXPECT_EQ(s.delivery.sentFrames(), 2);
}

// A client admitted while the host waits (no source, no picture format yet) is told why
// at once; the picture's own status still comes with the first keyframe.
TEST(FrameDelivery, AClientAdmittedBeforeAnyPictureGetsTheWaitingNote) {
  FrameDelivery d;
  EXPECT_EQ(d.admit(), std::nullopt) << "nothing to say without a note";
  const auto generation = Uuid::random();
  // Notes set while nobody is admitted are stored and not sent; admit() then returns the latest
  // one.
  d.beginSource(generation, "正在切换监看来源", false);
  EXPECT_EQ(d.updateSourceMessage("等待剪辑软件打开", false), std::nullopt) << "nobody admitted";

  EXPECT_EQ(d.admit(), R"({"height":0,"quality":2,"sourceMessage":"等待剪辑软件打开","width":0})");
  EXPECT_EQ(d.updateSourceMessage("正在切换到剪映", true),
            R"({"height":0,"quality":2,"sourceMessage":"正在切换到剪映","width":0})");
  auto first = d.offer(frame(true), generation, true, false, 100);
  EXPECT_EQ(first.outcome, Outcome::sent);
  EXPECT_EQ(first.statusJson, R"({"height":1080,"quality":2,"width":1920})");

  // A new session starts without the note-only status: a cleared note tells nobody.
  d.resetSession();
  EXPECT_EQ(d.updateSourceMessage(std::nullopt, true), std::nullopt);
}
