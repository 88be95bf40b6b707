// The detailed picture of vorne-demo-editor --detailed: it must move everywhere, stay
// inside its rectangle and keep the clock stamp readable, or the benchmarks that use it
// measure nothing.
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "DemoPicture.h"
#include "common/ClockBarcode.h"

namespace vorne::demo {
namespace {

constexpr uint32_t kOutside = 0x12345678;

struct Canvas {
  int width, height;
  std::vector<uint32_t> pixels;
  Canvas(int w, int h) : width(w), height(h), pixels(std::size_t(w) * std::size_t(h), kOutside) {}
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(pixels.data()); }
  std::size_t stride() const { return std::size_t(width) * 4; }
  std::vector<uint8_t> luma() const {
    std::vector<uint8_t> out(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      const uint32_t p = pixels[i];
      out[i] = uint8_t((77 * ((p >> 16) & 0xFF) + 150 * ((p >> 8) & 0xFF) + 29 * (p & 0xFF)) >> 8);
    }
    return out;
  }
};

Canvas drawn(int width, int height, uint64_t frame, std::optional<uint64_t> clockMs) {
  Canvas canvas(width, height);
  drawDetailedPicture(canvas.bytes(), canvas.stride(), 0, 0, width, height, frame, clockMs);
  return canvas;
}

TEST(DemoDetailedPictureTest, ClockStampReadsBackAtEverySize) {
  // Sizes below, at and above the texture's tile, odd ones included.
  const std::pair<int, int> sizes[] = {{640, 360}, {1024, 576}, {1281, 721}, {2560, 1440}};
  for (const auto& [width, height] : sizes) {
    for (const uint64_t frame : {uint64_t(0), uint64_t(1234567)}) {
      const uint64_t stamp = 1000000 + frame;
      const auto luma = drawn(width, height, frame, stamp).luma();
      EXPECT_EQ(clockstamp::read(luma.data(), width, width, height), std::optional<uint64_t>(stamp))
          << width << "x" << height << " frame " << frame;
    }
  }
}

TEST(DemoDetailedPictureTest, EveryPartOfThePictureChangesFromFrameToFrame) {
  const int width = 800, height = 450;
  const Canvas first = drawn(width, height, 10, std::nullopt);
  const Canvas next = drawn(width, height, 11, std::nullopt);
  EXPECT_EQ(first.pixels, drawn(width, height, 10, std::nullopt).pixels) << "not repeatable";
  // Each 16x16 block differs, as it would in panned footage with grain.
  for (int by = 0; by + 16 <= height; by += 16) {
    for (int bx = 0; bx + 16 <= width; bx += 16) {
      int changed = 0;
      for (int y = by; y < by + 16; ++y)
        for (int x = bx; x < bx + 16; ++x)
          changed +=
              first.pixels[std::size_t(y * width + x)] != next.pixels[std::size_t(y * width + x)];
      ASSERT_GT(changed, 16 * 16 / 2) << "block at " << bx << "," << by;
    }
  }
}

TEST(DemoDetailedPictureTest, DrawsOnlyInsideItsRectangleAndIsDetailed) {
  Canvas canvas(1200, 200);
  drawDetailedPicture(canvas.bytes(), canvas.stride(), 30, 40, 1100, 120, 7, std::nullopt);
  int distinct = 0;
  std::vector<bool> seen(1 << 12);
  for (int y = 0; y < canvas.height; ++y) {
    for (int x = 0; x < canvas.width; ++x) {
      const uint32_t p = canvas.pixels[std::size_t(y * canvas.width + x)];
      const bool inside = x >= 30 && x < 1130 && y >= 40 && y < 160;
      if (!inside) {
        ASSERT_EQ(p, kOutside) << x << "," << y;
        continue;
      }
      ASSERT_EQ(p >> 24, 0xFFu) << "opaque at " << x << "," << y;
      // Colours at 4 bits a channel: flat bars would give a handful.
      const uint32_t key = ((p >> 20) & 0xF) << 8 | ((p >> 12) & 0xF) << 4 | ((p >> 4) & 0xF);
      if (!seen[key]) ++distinct, seen[key] = true;
    }
  }
  EXPECT_GT(distinct, 200);
}

}  // namespace
}  // namespace vorne::demo
