#include <cstring>

#include <gtest/gtest.h>

#include "capture/FrameComposition.h"

using namespace vorne;

// Left and top edges round up, right and bottom edges round down. With x = 0.1004, width 0.5 and
// 1000 columns the edges 100.4 and 600.4 become 101 and 600, which leaves 499.
TEST(CropPixelRect, ShrinksInwardsWithTheOriginAtTheTop) {
  struct Case {
    Rect crop;
    int w, h;
    std::optional<PixelRect> expected;
  } cases[] = {
      {Rect(0, 0, 1, 1), 1920, 1080, PixelRect{0, 0, 1920, 1080}},
      {Rect(0.1, 0.2, 0.5, 0.5), 1000, 500, PixelRect{100, 100, 500, 250}},
      {Rect(0, 0.9, 1, 0.1), 100, 50, PixelRect{0, 45, 100, 5}},  // bottom band
      {Rect(0.1004, 0, 0.5, 1), 1000, 10, PixelRect{101, 0, 499, 10}},
      {Rect(0.5, 0.5, 0.0005, 0.5), 1000, 10, std::nullopt},  // no whole pixel left
      {Rect(0, 0, 0, 0), 100, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cropPixelRect(c.crop, c.w, c.h), c.expected)
        << c.crop.origin.x << "," << c.crop.origin.y << " " << c.crop.size.width;
  }
}

TEST(EncoderSize, FitsTheLevelsBox) {
  EXPECT_EQ(encoderSize(StreamQuality::light, 1920, 1080), (PixelSize{1280, 720}));
  for (auto q : {StreamQuality::balanced, StreamQuality::detail, StreamQuality::ultra})
    EXPECT_EQ(encoderSize(q, 1920, 1080), (PixelSize{1920, 1080}));
  // Height is the tighter limit here: 1080 / 1600 = 0.675, and 2560 * 0.675 = 1728.
  EXPECT_EQ(encoderSize(StreamQuality::balanced, 2560, 1600), (PixelSize{1728, 1080}));
}

TEST(EncoderBufferSize, ShrinksOnlyWhatTheCaptureScalesAnywayAndAtMostByHalf) {
  using Q = StreamQuality;
  struct Case {
    PixelSize fitted;
    Size source;
    Q quality;
    PixelSize expected;
  } cases[] = {
      // Read 1:1 today: the converter's scale is the only one.
      {{1920, 1080}, {1920, 1080}, Q::balanced, {1920, 1080}},
      {{2560, 1440}, {2560, 1440}, Q::balanced, {2560, 1440}},
      {{1920, 1080}, {1921, 1081}, Q::balanced, {1920, 1080}},  // an odd side
      // Shrunk anyway: to the encoder's size, in one step.
      {{2560, 1440}, {3840, 2160}, Q::balanced, {1920, 1080}},
      {{2560, 1440}, {3840, 2160}, Q::ultra, {1920, 1080}},
      {{2560, 1600}, {3840, 2400}, Q::balanced, {1920, 1200}},  // 16:10 keeps its height
      {{2560, 1600}, {3000, 1875}, Q::balanced, {1728, 1080}},
      // Light's 1280 × 720 would be 3:1: the capture stops at 2:1.
      {{2560, 1440}, {3840, 2160}, Q::light, {1920, 1080}},
      {{2560, 1440}, {2880, 1620}, Q::light, {1440, 810}},
      // 5K and up: half is more than the start's buffer.
      {{2560, 1440}, {5120, 2880}, Q::balanced, {2560, 1440}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoderBufferSize(c.fitted, c.source, c.quality), c.expected)
        << c.source.width << "x" << c.source.height << " quality " << int(rawValue(c.quality));
  }
}

TEST(TestPattern, BarsBlackFootAndMovingBlock) {
  auto buffer = PixelBuffer::make(1920, 1080);
  TestPattern::render(*buffer, 10.0);
  EXPECT_DOUBLE_EQ(TestPattern::blockLeft(10.0), 680.0);
  auto lock = buffer->lockReadOnly();
  auto pixel = [&](int x, int y) {
    const uint8_t* p = lock.row(y) + x * 4;
    // The buffer holds blue first, so the indices swap red and blue.
    return std::array<int, 4>{p[2], p[1], p[0], p[3]};  // RGBA
  };
  for (int bar = 0; bar < 8; ++bar) {
    const auto c = TestPattern::kBarColors[bar];
    EXPECT_EQ(pixel(bar * 240 + 120, 400), (std::array<int, 4>{c.red, c.green, c.blue, 255}));
  }
  EXPECT_EQ(pixel(100, 789)[0], 255);                              // last bar row (white bar)
  EXPECT_EQ(pixel(100, 790), (std::array<int, 4>{0, 0, 0, 255}));  // black foot
  // Block: 160 × 95 at x = 680, its bottom 95 rows above the picture's bottom edge.
  EXPECT_EQ(pixel(680, 890), (std::array<int, 4>{255, 255, 255, 255}));
  // Last pixel inside the block: 680 + 160 - 1 = 839 and 890 + 95 - 1 = 984. The four checks below
  // step just outside each side.
  EXPECT_EQ(pixel(839, 984), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(679, 900), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(pixel(840, 900), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(pixel(700, 985), (std::array<int, 4>{0, 0, 0, 255}));
  EXPECT_EQ(pixel(700, 889), (std::array<int, 4>{0, 0, 0, 255}));
}

TEST(TestPattern, UpdatingTheBlockEqualsAFullRender) {
  auto updated = PixelBuffer::make(1920, 1080);
  auto full = PixelBuffer::make(1920, 1080);
  TestPattern::render(*updated, 3.0);
  // One buffer carries over from time to time, so each update must also erase the block left by
  // the one before.
  for (double now : {3.5, 4.19, 10.0}) {  // at 4.19 s the block is cut off by the right edge
    TestPattern::updateBlock(*updated, now);
    TestPattern::render(*full, now);
    EXPECT_EQ(std::memcmp(updated->mutableBytes(), full->mutableBytes(), full->byteCount()), 0)
        << now;
  }
}
