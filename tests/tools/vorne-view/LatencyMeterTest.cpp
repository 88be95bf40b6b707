/*
 * Checks latency measurement from the percentile arithmetic up to stamps read out of decoded
 * video. The middle test feeds a meter known times and compares its return values, summary and CSV
 * text. The last one draws stamped pictures, encodes them, waits for the encoder's callbacks,
 * decodes the result and lets the meter read each stamp back.
 */
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DemoPicture.h"
#include "LatencyMeter.h"
#include "common/H264Decoder.h"
#include "encoding/VideoEncoder.h"

using namespace vorne;
using namespace vorne::view;

TEST(LatencyMeter, NearestRankPercentiles) {
  struct Case {
    std::vector<double> values;
    double p, expected;
  };
  // The rank is p percent of the count, rounded up. For four values, 50 gives rank 2 and 90 gives
  // 3.6, so rank 4; for five values, 50 gives 2.5, so rank 3. An empty list gives 0.
  const Case cases[] = {
      {{}, 50, 0},           {{7}, 50, 7},
      {{7}, 99, 7},          {{4, 1, 3, 2}, 50, 2},  // the lower middle, as nearest rank gives
      {{4, 1, 3, 2}, 90, 4}, {{5, 1, 4, 2, 3}, 50, 3},
  };
  for (auto c : cases) EXPECT_EQ(percentile(c.values, c.p), c.expected) << c.p;
  std::vector<double> hundred;
  // Filled in descending order, so the result is right only if the values are ranked by size and
  // not by position.
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  EXPECT_EQ(percentile(hundred, 90), 90);
  EXPECT_EQ(percentile(hundred, 99), 99);
}

TEST(LatencyMeter, CountsMisreadsAndWritesEveryPicture) {
  std::FILE* csv = std::tmpfile();
  ASSERT_NE(csv, nullptr);
  LatencyMeter meter(csv);
  EXPECT_EQ(meter.record(1000, 1030.5, 12.0, 1.5), 30.5);
  EXPECT_EQ(meter.record(std::nullopt, 1040), std::nullopt);  // no stamp
  EXPECT_EQ(meter.record(1000, 1000 + 61000), std::nullopt);  // a minute off: a misread
  EXPECT_EQ(meter.record(2000, 2040), 40);
  // Only the two readable pictures, 30.5 and 40, enter the percentiles: the median takes rank 1
  // and p99 rank 2.
  const auto s = meter.summary();
  EXPECT_EQ(s.read, 2);
  EXPECT_EQ(s.unread, 2);
  EXPECT_EQ(s.medianMs, 30.5);
  EXPECT_EQ(s.p99Ms, 40);
  EXPECT_EQ(meter.recentMedian(), 30.5);
  EXPECT_EQ(meter.recentMedian(), std::nullopt) << "nothing new since the last call";
  EXPECT_EQ(formatSummary(s), "latency read=2 unread=2 median=30.5 p90=40.0 p99=40.0 ms");

  // C requires a flush or a repositioning between writing and reading the same stream. The text is
  // then cut to the number of bytes read.
  std::fflush(csv);
  std::rewind(csv);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), csv));
  // Unread pictures still get a row with their number and clock, so the numbering has no gaps;
  // unknown values are left blank.
  EXPECT_EQ(text,
            "picture,clock_ms,stamp_ms,latency_ms,frame_age_ms,decode_ms\n"
            "0,1030.500,1000,30.500,12.000,1.500\n"
            "1,1040.000,,,,\n"
            "2,62000.000,,,,\n"
            "3,2040.000,2000,40.000,,\n");
}

TEST(LatencyMeter, ReadsTheStampThroughTheHostsEncoderAtLight) {
  // The demo editor's 1920 × 1080 picture, scaled to 1280 × 720 and coded at the lowest
  // level by the host's own encoder, then decoded as vorne-view does.
  auto encoder = VideoEncoder::create(1280, 720, StreamQuality::light);
  ASSERT_TRUE(encoder);
  // The callback may run on another thread, so frames is changed only under this mutex.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<EncodedFrame> frames;
  const int count = 12;
  std::vector<uint64_t> stamps;
  for (int i = 0; i < count; ++i) {
    auto picture = PixelBuffer::make(1920, 1080);
    ASSERT_TRUE(picture);
    stamps.push_back(1797000000000ull + 33ull * uint64_t(i) + 1);
    demo::drawPicture(picture->mutableBytes(), picture->bytesPerRow(), 0, 0, 1920, 1080,
                      uint64_t(i), stamps.back());
    auto error = encoder->encode(picture, 1.0 + i / 30.0, i == 0, Rect(0, 0, 1920, 1080),
                                 [&](VideoEncoder::Outcome outcome) {
                                   std::lock_guard lock(mutex);
                                   if (auto* frame = std::get_if<EncodedFrame>(&outcome))
                                     frames.push_back(*frame);
                                   // A failed outcome also notifies but adds no frame, so the wait
                                   // below then runs to its 60-second limit and the count check
                                   // fails.
                                   changed.notify_all();
                                 });
    ASSERT_EQ(error, std::nullopt);
  }
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return int(frames.size()) == count; });
  }
  ASSERT_EQ(int(frames.size()), count);

  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  LatencyMeter meter;
  int index = 0;
  // One coded frame may give no picture or several, so index counts decoded pictures and picks the
  // stamp by output order.
  for (const auto& frame : frames) {
    for (const auto& picture : decoder->decode(frame.data)) {
      ASSERT_LT(index, count);
      // Decoded 25 ms after each stamp.
      const double now = double(stamps[std::size_t(index) % count] % (uint64_t(1) << 40)) + 25;
      // The clock is built from the stamp modulo 2^40, so 1797000000001 becomes 697488372225. Such
      // whole numbers are exact in a double, which allows an exact comparison with 25.
      EXPECT_EQ(meter.measure(picture, now), 25.0) << "picture " << index;
      ++index;
    }
  }
  EXPECT_EQ(meter.summary().read, count);
}
