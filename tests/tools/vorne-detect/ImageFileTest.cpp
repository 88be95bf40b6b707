/*
 * Checks the PNG and raw BGRA decoders on small pictures built in memory, where each expected byte
 * can be worked out by hand. A decoder returns either a picture or a reason text; the helpers
 * unpack one side each and make the other side visible in the test output. Good input is compared
 * pixel by pixel, bad input by its reason.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/vorne-detect/PngFixtures.h"
#include "tools/vorne-detect/ImageFile.h"

using namespace vorne;
using namespace vorne::detect;
using vorne::testing::encodePng;

namespace {

// Four bytes per pixel, so x = 1 reads bytes 4 to 7 of the row. They are copied into the array
// while the lock is still held.
std::array<uint8_t, 4> bgraAt(const PixelBuffer& buffer, int x, int y) {
  const auto lock = buffer.lockReadOnly();
  const uint8_t* p = lock.row(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

// A reason is reported as a failure first, because std::get then throws and would not show the
// text. The reference depends on the result, so keep that in a variable.
const PixelBuffer& buffer(const ImageResult& result) {
  if (auto* reason = std::get_if<std::string>(&result)) ADD_FAILURE() << *reason;
  return *std::get<PixelBufferRef>(result);
}

// Success gives the word "decoded", so one string comparison covers both outcomes.
std::string reason(const ImageResult& result) {
  auto* text = std::get_if<std::string>(&result);
  return text ? *text : "decoded";
}

}  // namespace

TEST(DecodePng, RgbBecomesOpaqueBgraAndRgbaKeepsItsAlpha) {
  // 2 × 1: red, then green; RGBA with alpha 0 and 128.
  const auto rgb = decodePng(encodePng(2, 1, false, {255, 0, 0, 0, 255, 0}));
  EXPECT_EQ(buffer(rgb).width(), 2);
  EXPECT_EQ(bgraAt(buffer(rgb), 0, 0), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(bgraAt(buffer(rgb), 1, 0), (std::array<uint8_t, 4>{0, 255, 0, 255}));
  const auto rgba = decodePng(encodePng(1, 2, true, {10, 20, 30, 0, 40, 50, 60, 128}));
  EXPECT_EQ(bgraAt(buffer(rgba), 0, 0), (std::array<uint8_t, 4>{30, 20, 10, 0}));
  EXPECT_EQ(bgraAt(buffer(rgba), 0, 1), (std::array<uint8_t, 4>{60, 50, 40, 128}));
}

TEST(DecodePng, BadFilesGiveAReasonInsteadOfAPicture) {
  const auto good = encodePng(16, 16, false, std::vector<uint8_t>(16 * 16 * 3, 7));
  ASSERT_FALSE(good.empty());
  std::vector<uint8_t> truncated(good.begin(), good.begin() + long(good.size() / 2));
  std::vector<uint8_t> corrupted = good;
  corrupted[good.size() / 2] ^= 0xFF;
  std::vector<uint8_t> huge = good;  // IHDR width set to 70000
  // The width is stored big-endian in bytes 16 to 19: 0x00011170 is 65536 + 4464 = 70000.
  huge[16] = 0, huge[17] = 1, huge[18] = 0x11, huge[19] = 0x70;

  EXPECT_EQ(reason(decodePng({})), "not a PNG file");
  EXPECT_EQ(reason(decodePng(std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', 0, 0})),
            "not a PNG file");
  EXPECT_NE(reason(decodePng(truncated)), "decoded");
  EXPECT_NE(reason(decodePng(corrupted)), "decoded");
  EXPECT_NE(reason(decodePng(huge)), "decoded");
  // 16 × 16 is 256 pixels, one more than the limit passed here.
  EXPECT_EQ(reason(decodePng(good, 255)), "the PNG picture is too large");
}

TEST(DecodeBgra, SizeMustMatchTheBytes) {
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto ok = decodeBgra(bytes, 2, 1);
  EXPECT_EQ(bgraAt(buffer(ok), 1, 0), (std::array<uint8_t, 4>{5, 6, 7, 8}));
  EXPECT_EQ(reason(decodeBgra(bytes, 1, 1)), "the raw file has 8 bytes, 1x1 BGRA needs 4");
  EXPECT_EQ(reason(decodeBgra(bytes, 0, 2)), "bad picture size");
}
