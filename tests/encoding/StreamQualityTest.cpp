/*
 * Pins the raw quality values, the byte limits per second and the fitting of a picture into a box.
 */
#include <gtest/gtest.h>

#include "encoding/StreamQuality.h"

using namespace vorne;

TEST(StreamQuality, RawValuesAndLimits) {
  EXPECT_EQ(streamQualityFromRaw(0), std::nullopt);
  EXPECT_EQ(streamQualityFromRaw(5), std::nullopt);
  EXPECT_EQ(streamQualityFromRaw(4), StreamQuality::ultra);
  EXPECT_EQ(dataRateLimitBytesPerSecond(StreamQuality::light), 375'000);
  EXPECT_EQ(dataRateLimitBytesPerSecond(StreamQuality::balanced), 937'500);
  EXPECT_EQ(dataRateLimitBytesPerSecond(StreamQuality::detail), 1'687'500);
  EXPECT_EQ(dataRateLimitBytesPerSecond(StreamQuality::ultra), 3'750'000);
}

// Sizes shrink to fit, never grow, and round down to even with a minimum of 16. For 3024 × 1964
// the height decides: 3024 × 1600 / 1964 = 2463.5, so 2462.
TEST(FittedSize, Examples) {
  struct Case {
    double maxW, maxH, w, h;
    PixelSize expected;
  } cases[] = {
      {2560, 1600, 3840, 2160, {2560, 1440}}, {2560, 1600, 3024, 1964, {2462, 1600}},
      {2560, 1600, 1920, 1080, {1920, 1080}}, {1920, 1080, 1001, 563, {1000, 562}},
      {1920, 1080, 1000, 7, {1000, 16}},      {1280, 720, 3840, 2160, {1280, 720}},
      {1920, 1080, 1280, 720, {1280, 720}},   {1920, 1080, 2560, 1600, {1728, 1080}},
      {1920, 1080, 0, 0, {16, 16}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fittedSize(c.maxW, c.maxH, c.w, c.h), c.expected) << c.w << "x" << c.h;
  }
}
