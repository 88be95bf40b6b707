#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "encoding/H264Bitstream.h"
#include "encoding/PictureConverter.h"
#include "encoding/VideoEncoder.h"
#include "tests/encoding/TestPictures.h"

using namespace vorne;
using namespace vorne::pictures;
using Outcome = VideoEncoder::Outcome;

namespace {

// Collects completions from the output thread.
class Collector {
 public:
  VideoEncoder::Completion completion() {
    return [this](Outcome outcome) {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(std::move(outcome));
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // All outcomes once there are `count`; fails the test after 60 s.
  std::vector<Outcome> wait(std::size_t count) {
    std::unique_lock lock(mutex_);
    const bool done = changed_.wait_for(lock, std::chrono::seconds(60),
                                        [&] { return outcomes_.size() >= count; });
    EXPECT_TRUE(done) << "only " << outcomes_.size() << " of " << count << " completions";
    return outcomes_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Outcome> outcomes_;
  std::vector<std::thread::id> threads_;
};

std::shared_ptr<VideoEncoder> makeEncoder(int width, int height, StreamQuality quality) {
  EncoderError error;
  auto encoder = VideoEncoder::create(width, height, quality, &error);
  EXPECT_TRUE(encoder) << error.errorDescription();
  return encoder;
}

Rect whole(const PixelBuffer& buffer) { return Rect(0, 0, buffer.width(), buffer.height()); }

std::vector<EncodedFrame> framesOf(const std::vector<Outcome>& outcomes) {
  std::vector<EncodedFrame> frames;
  for (const auto& outcome : outcomes) {
    const auto* frame = std::get_if<EncodedFrame>(&outcome);
    EXPECT_TRUE(frame) << "outcome " << frames.size() << " is not a frame";
    if (frame) frames.push_back(*frame);
  }
  return frames;
}

// The luma that the encoder was given, converted the same way.
std::vector<uint8_t> referenceLuma(const PixelBuffer& image, const Rect& rect, int width,
                                   int height) {
  std::vector<uint8_t> y(std::size_t(width) * height), u(y.size()), v(y.size());
  PlanarPicture out;
  out.planes[0] = y.data(), out.planes[1] = u.data(), out.planes[2] = v.data();
  out.strides[0] = width, out.strides[1] = width, out.strides[2] = width;
  out.width = width, out.height = height;
  PictureConverter converter(width, height);
  const auto pixels = image.lockReadOnly();
  converter.convert(pixels.bytes(), image.bytesPerRow(),
                    *cropRegion(image.width(), image.height(), rect), out);
  return y;
}

bool isNoFrame(const Outcome& outcome) {
  return std::holds_alternative<VideoEncoder::NoFrame>(outcome);
}

std::optional<EncoderError> errorOf(const Outcome& outcome) {
  if (const auto* error = std::get_if<EncoderError>(&outcome)) return *error;
  return std::nullopt;
}

int nalTypeAt(const std::vector<uint8_t>& data, std::size_t offset) {
  return offset + 4 < data.size() ? data[offset + 4] & 0x1f : -1;
}

}  // namespace

// Lowest luma PSNR measured: 71 dB for the still bars at balanced, 35.0 dB for the moving
// gradient (sharp wrap-around edges, 2 Mbit/s) at light. The thresholds leave 3 dB or more
// for other libx264 builds; a BT.601 matrix gives about 25 dB on the bars, a crop or
// scale off by a few pixels far less on the gradient.
constexpr double kMinimumBarsPsnr = 40.0;
constexpr double kMinimumGradientPsnr = 26.0;

double lowestPsnr = 99;
void notePsnr(double value) { lowestPsnr = std::min(lowestPsnr, value); }

TEST(VideoEncoder, ColourBarsDecodeToTheirColoursWithBt709Vui) {
  auto encoder = makeEncoder(1920, 1080, StreamQuality::balanced);
  ASSERT_TRUE(encoder);
  Collector collector;
  std::vector<PixelBufferRef> sources;
  constexpr int kFrames = 12;
  for (int i = 0; i < kFrames; ++i) {
    sources.push_back(colourBars(i * 14));
    ASSERT_EQ(encoder->encode(sources.back(), 100.0 + i / 30.0, false, whole(*sources.back()),
                              collector.completion()),
              std::nullopt);
  }
  const auto frames = framesOf(collector.wait(kFrames));
  ASSERT_EQ(frames.size(), std::size_t(kFrames));
  TestDecoder decoder;
  lowestPsnr = 99;
  for (int i = 0; i < kFrames; ++i) {
    const auto& frame = frames[i];
    EXPECT_EQ(frame.quality, StreamQuality::balanced);
    EXPECT_EQ(frame.width, 1920);
    EXPECT_EQ(frame.height, 1080);
    EXPECT_EQ(frame.presentationTime, 100.0 + i / 30.0);
    EXPECT_EQ(frame.pictureWidth, std::nullopt);
    EXPECT_EQ(frame.pictureHeight, std::nullopt);
    EXPECT_EQ(frame.key, i == 0) << i;
    const auto picture = decoder.decode(frame.data);
    ASSERT_TRUE(picture) << "frame " << i;
    EXPECT_EQ(picture->width, 1920);
    EXPECT_EQ(picture->height, 1080);
    const double quality =
        psnr(picture->y, referenceLuma(*sources[i], whole(*sources[i]), 1920, 1080));
    notePsnr(quality);
    EXPECT_GE(quality, kMinimumBarsPsnr) << "frame " << i;
    if (i == 0) {
      EXPECT_EQ(picture->colorPrimaries, 1);  // BT.709
      EXPECT_EQ(picture->colorTransfer, 13);  // IEC 61966-2-1 (sRGB)
      EXPECT_EQ(picture->colorMatrix, 1);     // BT.709
      EXPECT_EQ(picture->colorRange, 1);      // limited
    }
    if (i == kFrames - 1) {
      std::printf("bars: lowest luma PSNR %.1f dB\n", lowestPsnr);
      const auto colours = barColours();
      for (int bar = 0; bar < 8; ++bar) {
        const int x = 240 * bar + 120, y = 400;
        const auto rgb = rgbFromYuv(picture->y[y * 1920 + x], picture->u[(y / 2) * 960 + x / 2],
                                    picture->v[(y / 2) * 960 + x / 2]);
        // A few steps of 8-bit rounding on each side of the codec.
        constexpr int kTolerance = 6;
        EXPECT_NEAR(rgb.r, colours[bar].r, kTolerance) << "bar " << bar;
        EXPECT_NEAR(rgb.g, colours[bar].g, kTolerance) << "bar " << bar;
        EXPECT_NEAR(rgb.b, colours[bar].b, kTolerance) << "bar " << bar;
      }
    }
  }
}

TEST(VideoEncoder, StreamIsMainProfileWithCabacAndDeblocking) {
  // At both encoder sizes, with the slice threads of this machine and of a large one.
  struct Case {
    int width, height;
    StreamQuality quality;
    int threads;
  } cases[] = {{1920, 1080, StreamQuality::balanced, 0},
               {1280, 720, StreamQuality::light, 0},
               {1920, 1080, StreamQuality::ultra, 8}};
  for (const auto& c : cases) {
    SessionConfig config;
    config.threads = c.threads;
    EncoderError error;
    auto encoder =
        VideoEncoder::create(c.width, c.height, c.quality, makeX264Session, config, &error);
    ASSERT_TRUE(encoder) << error.errorDescription();
    Collector collector;
    constexpr int kFrames = 5;
    for (int i = 0; i < kFrames; ++i) {
      auto image = movingGradient(c.width, c.height, i * 8);
      ASSERT_EQ(encoder->encode(image, i / 30.0, false, whole(*image), collector.completion()),
                std::nullopt);
    }
    const auto frames = framesOf(collector.wait(kFrames));
    ASSERT_EQ(frames.size(), std::size_t(kFrames));
    TestDecoder decoder;
    std::vector<std::vector<uint8_t>> units;
    for (const auto& frame : frames) {
      const auto picture = decoder.decode(frame.data);
      ASSERT_TRUE(picture);
      EXPECT_EQ(picture->profile, 77) << c.width;  // Main, not Constrained Baseline (66)
      units.push_back(frame.data);
    }
    auto fields = headerFields(units);
    EXPECT_EQ(fields["profile_idc"], std::vector<int64_t>(1, 77)) << c.width;
    // The encoder's parameter set has CABAC; the second one, for repeats of a still picture,
    // CAVLC. Every slice here is the encoder's.
    EXPECT_EQ(fields["entropy_coding_mode_flag"], (std::vector<int64_t>{1, 0})) << "CABAC";
    const auto& ids = fields["pic_parameter_set_id"];
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 1), 1) << c.width;
    // Every slice of every picture filters (2: all edges but those between slices).
    const auto& deblocking = fields["disable_deblocking_filter_idc"];
    EXPECT_GE(deblocking.size(), std::size_t(kFrames)) << c.width;
    for (auto idc : deblocking) EXPECT_NE(idc, 1) << c.width << ": deblocking off";
  }
}

TEST(VideoEncoder, RedrawnBufferConvertsOnlyItsChangedRows) {
  // The capture's test pattern: one buffer whose block rows are redrawn before each tick.
  // Pictures go in both one at a time (the kept conversion is back) and several at once
  // (it is still in the codec); unscaled and scaled. A stale row would leave the block of
  // an earlier picture: about 19 dB. Threshold as for the bars, though the gradient part
  // after the repaint is encoded at lower PSNR than the bars alone.
  struct Case {
    int width, height;
    StreamQuality quality;
  } cases[] = {{1920, 1080, StreamQuality::balanced}, {1280, 720, StreamQuality::light}};
  constexpr int kBlockFirst = 1080 - 190, kBlockEnd = 1080 - 95;
  for (const auto& c : cases) {
    auto encoder = makeEncoder(c.width, c.height, c.quality);
    ASSERT_TRUE(encoder);
    auto buffer = colourBars(0);
    Collector collector;
    std::vector<std::vector<uint8_t>> expected;
    constexpr int kFrames = 16;
    for (int i = 0; i < kFrames; ++i) {
      const auto drawn = colourBars(i * 97 % 1760);
      const std::size_t stride = buffer->bytesPerRow();
      std::memcpy(buffer->mutableBytes() + kBlockFirst * stride,
                  drawn->mutableBytes() + kBlockFirst * stride,
                  std::size_t(kBlockEnd - kBlockFirst) * stride);
      // Once, the whole buffer changes and comes without a promise: what was kept for it
      // must not be used for the pictures after.
      const bool repainted = i == kFrames / 4;
      if (repainted) {
        const auto other = movingGradient(1920, 1080, 3);
        std::memcpy(buffer->mutableBytes(), other->mutableBytes(), buffer->byteCount());
      }
      expected.push_back(referenceLuma(*buffer, whole(*buffer), c.width, c.height));
      std::optional<VideoEncoder::RowRange> changed;
      if (!repainted) changed = VideoEncoder::RowRange{kBlockFirst, kBlockEnd};
      ASSERT_EQ(
          encoder->encode(buffer, i / 30.0, false, whole(*buffer), collector.completion(), changed),
          std::nullopt);
      if (i < kFrames / 2) collector.wait(std::size_t(i) + 1);
    }
    const auto frames = framesOf(collector.wait(kFrames));
    ASSERT_EQ(frames.size(), std::size_t(kFrames));
    TestDecoder decoder;
    for (int i = 0; i < kFrames; ++i) {
      const auto picture = decoder.decode(frames[i].data);
      ASSERT_TRUE(picture) << i;
      EXPECT_GE(psnr(picture->y, expected[i]), kMinimumBarsPsnr) << c.width << " frame " << i;
    }
  }
}

TEST(VideoEncoder, CropsScalesAndPlacesKeyframes) {
  // A 2560 × 1440 capture whose picture is the 1600 × 900 area 100 px from the left and
  // 200 px from the bottom (340 from the top), encoded at 1280 × 720: both axes scale by 0.8.
  auto encoder = makeEncoder(1280, 720, StreamQuality::light);
  ASSERT_TRUE(encoder);
  const Rect rect(100, 340, 1600, 900);
  constexpr int kFrames = 70;
  const std::set<int> forced = {7, 40};
  Collector collector;
  std::vector<PixelBufferRef> sources;
  for (int i = 0; i < kFrames; ++i) {
    sources.push_back(movingGradient(2560, 1440, i * 6));
    ASSERT_EQ(encoder->encode(sources.back(), i / 30.0, forced.count(i) > 0, rect,
                              collector.completion()),
              std::nullopt);
  }
  const auto frames = framesOf(collector.wait(kFrames));
  ASSERT_EQ(frames.size(), std::size_t(kFrames));
  TestDecoder decoder;
  lowestPsnr = 99;
  int lastKey = -1;
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(frames[i].presentationTime, i / 30.0) << "order";
    if (i == 0 || forced.count(i)) {
      EXPECT_TRUE(frames[i].key) << i;
    }
    if (frames[i].key) {
      EXPECT_LE(i - lastKey, 30) << "keyframe gap before " << i;
      lastKey = i;
    }
    const auto picture = decoder.decode(frames[i].data);
    ASSERT_TRUE(picture) << i;
    EXPECT_EQ(picture->key, frames[i].key) << i;
    ASSERT_EQ(picture->width, 1280);
    ASSERT_EQ(picture->height, 720);
    const double quality = psnr(picture->y, referenceLuma(*sources[i], rect, 1280, 720));
    notePsnr(quality);
    EXPECT_GE(quality, kMinimumGradientPsnr) << i;
  }
  std::printf("gradient: lowest luma PSNR %.1f dB\n", lowestPsnr);
  EXPECT_GE(kFrames - lastKey, 1);
  EXPECT_LE(kFrames - 1 - lastKey, 29);
}

TEST(VideoEncoder, KeyframeAtLeastEverySecondAtLowFrameRates) {
  auto encoder = makeEncoder(320, 240, StreamQuality::light);
  ASSERT_TRUE(encoder);
  Collector collector;
  auto source = movingGradient(320, 240, 0);
  // Five pictures per second for three seconds.
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(encoder->encode(source, i * 0.2, false, whole(*source), collector.completion()),
              std::nullopt);
  }
  const auto frames = framesOf(collector.wait(15));
  for (int i = 0; i < 15; ++i) EXPECT_EQ(frames[i].key, i % 5 == 0) << i;
}

// A still picture, promised unchanged, costs a few bytes a frame and no encoding, except for
// a keyframe on request or when one is due; after it, a new picture and an unchanged
// picture that was not the last one submitted are encoded. Every frame decodes.
TEST(VideoEncoder, UnchangedPictureIsRepeatedUntilAKeyframeIsAskedOrDue) {
  auto encoder = makeEncoder(640, 360, StreamQuality::balanced);
  ASSERT_TRUE(encoder);
  Collector collector;
  const auto still = movingGradient(640, 360, 0);
  const auto next = movingGradient(640, 360, 9);
  const VideoEncoder::RowRange unchanged{0, 0};
  struct Step {
    PixelBufferRef image;
    std::optional<VideoEncoder::RowRange> changed;
    bool forceKeyframe = false;
    bool promisedUnchanged() const { return changed && changed->first == changed->end; }
  };
  std::vector<Step> steps = {{still, std::nullopt}};
  for (int i = 1; i < 45; ++i) steps.push_back({still, unchanged, i == 5});
  steps.push_back({next, std::nullopt});
  steps.push_back({next, unchanged});
  steps.push_back({still, unchanged});  // unchanged, but not the last picture submitted
  steps.push_back({still, VideoEncoder::RowRange{0, 360}});
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    ASSERT_EQ(encoder->encode(step.image, 50 + double(i) / 30, step.forceKeyframe,
                              whole(*step.image), collector.completion(), step.changed),
              std::nullopt);
  }
  const auto frames = framesOf(collector.wait(steps.size()));
  ASSERT_EQ(frames.size(), steps.size());
  const auto stillLuma = referenceLuma(*still, whole(*still), 640, 360);
  const auto nextLuma = referenceLuma(*next, whole(*next), 640, 360);
  TestDecoder decoder;
  std::optional<DecodedPicture> previous;
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto picture = decoder.decode(frames[i].data);
    ASSERT_TRUE(picture) << i;
    if (frames[i].key) keys.push_back(i);
    const bool repeat = frames[i].data.size() < 32;
    EXPECT_EQ(repeat, !frames[i].key && steps[i].promisedUnchanged() && i != 47) << i;
    if (repeat) {
      EXPECT_EQ(picture->y, previous->y) << i;
      EXPECT_EQ(picture->u, previous->u) << i;
    } else {
      EXPECT_GE(psnr(picture->y, steps[i].image == still ? stillLuma : nextLuma),
                kMinimumGradientPsnr)
          << i;
    }
    EXPECT_EQ(frames[i].presentationTime, 50 + double(i) / 30) << i;
    previous = picture;
  }
  // The request at 5, then the schedule's keyframe 30 pictures after it.
  EXPECT_EQ(keys, (std::vector<std::size_t>{0, 5, 35}));
}

TEST(VideoEncoder, WireLayoutOfKeyframesAndDeltas) {
  auto encoder = makeEncoder(640, 360, StreamQuality::balanced);
  ASSERT_TRUE(encoder);
  Collector collector;
  for (int i = 0; i < 4; ++i) {
    auto source = movingGradient(640, 360, i * 3);
    ASSERT_EQ(encoder->encode(source, i / 30.0, i == 2, whole(*source), collector.completion()),
              std::nullopt);
  }
  const auto frames = framesOf(collector.wait(4));
  ASSERT_EQ(frames.size(), 4u);
  for (const auto& frame : frames) {
    const auto units = h264::lengthPrefixedUnits(frame.data);
    ASSERT_TRUE(units) << "the length prefixes must tile the data";
    std::vector<int> types;
    for (auto unit : *units) types.push_back(h264::nalUnitType(unit));
    if (frame.key) {
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(nalTypeAt(frame.data, 0), h264::nalSequenceParameterSet);
      EXPECT_EQ(types[1], h264::nalPictureParameterSet);
      EXPECT_NE(std::find(types.begin(), types.end(), int(h264::nalSliceIdr)), types.end());
    } else {
      for (int type : types) {
        EXPECT_NE(type, h264::nalSequenceParameterSet);
        EXPECT_NE(type, h264::nalPictureParameterSet);
        EXPECT_NE(type, h264::nalSliceIdr);
      }
    }
  }
  EXPECT_TRUE(frames[0].key);
  EXPECT_FALSE(frames[1].key);
  EXPECT_TRUE(frames[2].key);
  EXPECT_FALSE(frames[3].key);
}

// Ten seconds at 30 fps, three still and seven panning across noise and a gradient: the
// bytes in every one-second window stay below the level's limit of b/8 + b/16. Measured
// peaks: 0.72, 0.75, 0.86 and 0.91 of the limit; the test asks for 5 % headroom.
TEST(VideoEncoder, HighMotionStaysWithinTheDataRateLimitAtEveryLevel) {
  auto canvas = noise(2560 + 640, 1440 + 360, 7);
  {
    // A gradient over the left half, so the picture is not only noise.
    auto gradient = movingGradient(1600, 1800, 0);
    for (int y = 0; y < 1800; ++y) {
      std::memcpy(canvas->mutableBytes() + y * canvas->bytesPerRow(),
                  gradient->mutableBytes() + y * gradient->bytesPerRow(), 1600 * 4);
    }
  }
  for (auto quality : kAllStreamQualities) {
    const auto box = boundingBox(quality);
    auto encoder = makeEncoder(box.width, box.height, quality);
    ASSERT_TRUE(encoder);
    Collector collector;
    constexpr int kFrames = 300;
    for (int i = 0; i < kFrames; ++i) {
      // Pan across the canvas: 2560 × 1440 of it, moving 37 px right and 11 px up a frame.
      // The first three seconds hold still, so the rate control has saved up bits when
      // the motion starts.
      const int step = std::max(0, i - 90);
      const Rect rect((step * 37) % 640, 360 - (step * 11) % 360, 2560, 1440);
      ASSERT_EQ(encoder->encode(canvas, i / 30.0, false, rect, collector.completion()),
                std::nullopt);
      // Keep at most three pictures in flight, as the capture does.
      collector.wait(std::max(0, i - 2));
    }
    const auto frames = framesOf(collector.wait(kFrames));
    ASSERT_EQ(frames.size(), std::size_t(kFrames));
    const double limit = double(dataRateLimitBytesPerSecond(quality));
    double peak = 0;
    for (int start = 0; start + 30 <= kFrames; ++start) {
      double bytes = 0;
      for (int i = start; i < start + 30; ++i) bytes += double(frames[i].data.size());
      peak = std::max(peak, bytes);
    }
    std::printf("level %d: peak one-second window %.0f bytes, %.3f of the limit\n",
                int(rawValue(quality)), peak, peak / limit);
    EXPECT_LE(peak, 0.95 * limit) << "level " << int(rawValue(quality));
  }
}

TEST(VideoEncoder, CreationFailuresNameTheirStage) {
  EncoderError error;
  EXPECT_FALSE(VideoEncoder::create(0, 720, StreamQuality::light, &error));
  EXPECT_EQ(error.kind, EncoderError::Kind::setup);
  EXPECT_EQ(error.stage, EncoderStage::createEncoder);
  EXPECT_LT(error.code, 0);
  // 4:2:0 needs even sides.
  error = {};
  EXPECT_FALSE(VideoEncoder::create(641, 360, StreamQuality::light, &error));
  EXPECT_EQ(error.stage, EncoderStage::createEncoder);
  EXPECT_LT(error.code, 0);
  EXPECT_TRUE(error.errorDescription().starts_with("无法启动 H.264 编码 · 创建编码器（-"));

  // Another codec's failure passes through as it is.
  error = {};
  const CompressionSessionFactory failing = [](const SessionConfig&, EncoderError* e) {
    *e = EncoderError::setup(EncoderStage::configure, -42);
    return std::unique_ptr<CompressionSession>();
  };
  EXPECT_FALSE(VideoEncoder::create(64, 64, StreamQuality::ultra, failing, {}, &error));
  EXPECT_EQ(error, EncoderError::setup(EncoderStage::configure, -42));
}

TEST(VideoEncoder, RefusedPicturesGetAnErrorAndNoCompletion) {
  auto encoder = makeEncoder(64, 64, StreamQuality::light);
  ASSERT_TRUE(encoder);
  std::atomic<int> calls = 0;
  auto count = [&](Outcome) { ++calls; };
  auto image = movingGradient(64, 64, 0);
  auto notBgra = PixelBuffer::make(64, 64, 0, fourCharCode('2', 'v', 'u', 'y'));
  EXPECT_EQ(encoder->encode(nullptr, 0, false, Rect(0, 0, 64, 64), count),
            EncoderError::frame(-22));
  EXPECT_EQ(encoder->encode(notBgra, 0, false, Rect(0, 0, 64, 64), count),
            EncoderError::frame(-22));
  EXPECT_EQ(encoder->encode(image, 0, false, Rect(64, 0, 10, 10), count), EncoderError::frame(-22));
  EXPECT_EQ(encoder->encode(image, NAN, false, Rect(0, 0, 64, 64), count),
            EncoderError::frame(-22));
  EXPECT_EQ(image->activeReadLocks(), 0);
  // A picture after the refusals still encodes, and only it completes.
  Collector collector;
  ASSERT_EQ(encoder->encode(image, 0, false, Rect(0, 0, 64, 64), collector.completion()),
            std::nullopt);
  EXPECT_EQ(framesOf(collector.wait(1)).size(), 1u);
  EXPECT_EQ(calls.load(), 0);
}

// A codec whose output the test scripts.
class ScriptedSession : public CompressionSession {
 public:
  struct Picture : SessionPicture {
    uint8_t y[16 * 16], u[64], v[64];
    PlanarPicture planes() override {
      PlanarPicture p;
      p.planes[0] = y, p.planes[1] = u, p.planes[2] = v;
      p.strides[0] = 16, p.strides[1] = 8, p.strides[2] = 8;
      p.width = p.height = 16;
      return p;
    }
  };
  // What encode() returns for each picture, in turn; `true` in `drop` gives nothing.
  struct Reply {
    int32_t status = 0;
    bool key = false;
    std::vector<uint8_t> annexB;
    bool drop = false;
  };

  ScriptedSession(std::deque<Reply> replies, h264::ParameterSets sets, int32_t poolStatus = 0)
      : replies_(std::move(replies)), sets_(std::move(sets)), poolStatus_(poolStatus) {}

  std::unique_ptr<SessionPicture> makePicture(int32_t* status) override {
    if (poolStatus_) {
      *status = poolStatus_;
      return nullptr;
    }
    return std::make_unique<Picture>();
  }
  std::vector<CompressedPicture> encode(SessionPicture&, int64_t ticks, bool) override {
    if (replies_.empty()) return {};
    Reply reply = std::move(replies_.front());
    replies_.pop_front();
    if (reply.drop) return {};
    return {{ticks, reply.status, reply.key, std::move(reply.annexB)}};
  }
  const h264::ParameterSets& parameterSets() const override { return sets_; }

 private:
  std::deque<Reply> replies_;
  h264::ParameterSets sets_;
  int32_t poolStatus_;
};

std::vector<uint8_t> oneNal(std::size_t payloadBytes, uint8_t header) {
  std::vector<uint8_t> annexB = {0, 0, 0, 1, header};
  annexB.resize(4 + payloadBytes, 0x5a);
  return annexB;
}

std::shared_ptr<VideoEncoder> scriptedEncoder(std::deque<ScriptedSession::Reply> replies,
                                              h264::ParameterSets sets, int32_t poolStatus = 0) {
  auto factory = [&](const SessionConfig&, EncoderError*) {
    return std::make_unique<ScriptedSession>(std::move(replies), sets, poolStatus);
  };
  EncoderError error;
  auto encoder = VideoEncoder::create(16, 16, StreamQuality::detail, factory, {}, &error);
  EXPECT_TRUE(encoder);
  return encoder;
}

TEST(VideoEncoder, OutcomesOfTheCodecsOutput) {
  const h264::ParameterSets sets{{0x67, 0x4d, 0, 0x1e}, {0x68, 0xce}};
  // A NAL unit of n bytes becomes n + 4 sample bytes.
  auto encoder = scriptedEncoder(
      {
          {0, true, oneNal(1'999'996, 0x65)},   // 2,000,000 bytes: a keyframe
          {0, false, oneNal(1'999'997, 0x41)},  // 2,000,001 bytes: no frame
          {-5, false, {}},                      // the codec failed the picture
          {0, false, {}, true},                 // dropped by the codec
          {0, false, {0, 0, 1, 0x41, 7}},       // a delta of the picture after it
          {0, false, {}},                       // empty output
          {0, false, {1, 2, 3}},                // no NAL units at all
      },
      sets);
  ASSERT_TRUE(encoder);
  Collector collector;
  auto image = movingGradient(16, 16, 0);
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(encoder->encode(image, i / 30.0, false, Rect(0, 0, 16, 16), collector.completion()),
              std::nullopt);
  }
  const auto outcomes = collector.wait(7);
  ASSERT_EQ(outcomes.size(), 7u);
  const auto& key = std::get<EncodedFrame>(outcomes[0]);
  EXPECT_TRUE(key.key);
  EXPECT_EQ(key.quality, StreamQuality::detail);
  EXPECT_EQ(key.data.size(), 8 + 4 + 2 + 2'000'000u);
  EXPECT_EQ(std::vector<uint8_t>(key.data.begin(), key.data.begin() + 8),
            (std::vector<uint8_t>{0, 0, 0, 4, 0x67, 0x4d, 0, 0x1e}));
  EXPECT_TRUE(isNoFrame(outcomes[1]));
  EXPECT_EQ(errorOf(outcomes[2]), EncoderError::frame(-5));
  EXPECT_TRUE(isNoFrame(outcomes[3]));
  const auto& delta = std::get<EncodedFrame>(outcomes[4]);
  EXPECT_FALSE(delta.key);
  EXPECT_EQ(delta.data, (std::vector<uint8_t>{0, 0, 0, 2, 0x41, 7}));
  EXPECT_EQ(delta.presentationTime, 4 / 30.0);
  EXPECT_TRUE(isNoFrame(outcomes[5]));
  EXPECT_TRUE(isNoFrame(outcomes[6]));
}

TEST(VideoEncoder, KeyframeWithoutParameterSetsIsNoFrame) {
  auto encoder = scriptedEncoder({{0, true, oneNal(10, 0x65)}}, {});
  ASSERT_TRUE(encoder);
  Collector collector;
  auto image = movingGradient(16, 16, 0);
  ASSERT_EQ(encoder->encode(image, 0, true, Rect(0, 0, 16, 16), collector.completion()),
            std::nullopt);
  EXPECT_TRUE(isNoFrame(collector.wait(1).at(0)));
}

TEST(VideoEncoder, PoolFailureRefusesThePicture) {
  auto encoder = scriptedEncoder({}, {}, -12);
  ASSERT_TRUE(encoder);
  auto image = movingGradient(16, 16, 0);
  EXPECT_EQ(encoder->encode(image, 0, false, Rect(0, 0, 16, 16), [](Outcome) { FAIL(); }),
            EncoderError::frame(-12));
}
