// Internal to the detectors: direct access to the pixels of a locked BGRA buffer and the
// rounding words the detectors are written in. Index arithmetic is signed 64-bit.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/PixelBuffer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorne::scan {

// Far beyond any frame size, yet leaves room for sums and products of a few indices.
inline constexpr int64_t kIndexLimit = int64_t(1) << 40;

// Converts a finite result of the detectors' arithmetic to an index; NaN and far-out
// values land outside every buffer, so the callers' range checks reject them.
inline int64_t clampIndex(double v) {
  if (!(v > -double(kIndexLimit))) return -kIndexLimit;
  if (v > double(kIndexLimit)) return kIndexLimit;
  return int64_t(v);
}
inline int64_t ceilIndex(double v) { return clampIndex(std::ceil(v)); }
inline int64_t floorIndex(double v) { return clampIndex(std::floor(v)); }
inline int64_t truncIndex(double v) { return clampIndex(std::trunc(v)); }
// Halves away from zero.
inline int64_t nearestIndex(double v) { return clampIndex(std::round(v)); }

// The pixels of a BGRA buffer under a read lock; the lock lives as long as the view.
class BgraPixels {
 public:
  // Nothing unless the buffer is BGRA and has memory.
  static std::optional<BgraPixels> open(const PixelBuffer& buffer) {
    if (buffer.formatCode() != PixelBuffer::kFormatBGRA) return std::nullopt;
    return std::optional<BgraPixels>(std::in_place, buffer);
  }

  explicit BgraPixels(const PixelBuffer& buffer)
      : lock_(buffer.lockReadOnly()),
        base_(lock_.bytes()),
        width_(buffer.width()),
        height_(buffer.height()),
        bytesPerRow_(int64_t(buffer.bytesPerRow())) {}

  bool hasMemory() const { return base_ != nullptr; }
  int64_t width() const { return width_; }
  int64_t height() const { return height_; }

  // The four bytes B, G, R, A of the pixel at column x, row y.
  const uint8_t* at(int64_t x, int64_t y) const {
#ifdef VORNE_CHECK_PIXEL_BOUNDS
    if (x < 0 || y < 0 || x >= width_ || y >= height_) std::abort();
#endif
    return base_ + y * bytesPerRow_ + 4 * x;
  }

 private:
  PixelBuffer::ReadLock lock_;
  const uint8_t* base_;
  int64_t width_;
  int64_t height_;
  int64_t bytesPerRow_;
};

// Bounding box of the grid points (x0 + i·step, y0 + j·step), x < xEnd, y < yEnd, for
// which hit(x, y) holds. Reads rows from both ends only until each edge is known, which
// gives the same box as visiting every grid point. anyHit8(x, y) tells whether any of the
// eight points x, x + step, … x + 7·step of row y is a hit; long runs without hits (the
// usual case) are skipped eight points at a time.
struct GridBox {
  int64_t minX, maxX, minY, maxY;
};

template <class Hit, class AnyHit8>
std::optional<GridBox> gridBoundingBox(int64_t x0, int64_t xEnd, int64_t y0, int64_t yEnd,
                                       int64_t step, Hit hit, AnyHit8 anyHit8) {
  if (step < 1 || xEnd <= x0 || yEnd <= y0) return std::nullopt;
  const int64_t lastX = x0 + (xEnd - 1 - x0) / step * step;
  const int64_t lastY = y0 + (yEnd - 1 - y0) / step * step;
  // First hit from the left with x < before, or -1.
  auto leftmost = [&](int64_t y, int64_t before) -> int64_t {
    int64_t x = x0;
    while (x + 7 * step < before && !anyHit8(x, y)) x += 8 * step;
    for (; x < before; x += step)
      if (hit(x, y)) return x;
    return -1;
  };
  // First hit from the right with x > after, or -1.
  auto rightmost = [&](int64_t y, int64_t after) -> int64_t {
    int64_t x = lastX;
    while (x - 7 * step > after && !anyHit8(x - 7 * step, y)) x -= 8 * step;
    for (; x > after; x -= step)
      if (hit(x, y)) return x;
    return -1;
  };

  GridBox box{};
  int64_t y = y0;
  for (; y <= lastY; y += step) {
    const int64_t l = leftmost(y, xEnd);
    if (l < 0) continue;
    box = {l, rightmost(y, l - 1), y, y};
    break;
  }
  if (y > lastY) return std::nullopt;
  for (int64_t yb = lastY; yb > box.minY; yb -= step) {
    const int64_t l = leftmost(yb, xEnd);
    if (l < 0) continue;
    box.maxY = yb;
    box.minX = std::min(box.minX, l);
    box.maxX = std::max(box.maxX, rightmost(yb, l - 1));
    break;
  }
  for (int64_t ym = box.minY + step; ym < box.maxY; ym += step) {
    const int64_t l = leftmost(ym, box.minX);
    if (l >= 0) box.minX = l;
    const int64_t r = rightmost(ym, box.maxX);
    if (r >= 0) box.maxX = r;
  }
  return box;
}

#if defined(__SSE2__)
// The eight pixels x, x + step, … x + 7·step of row y, four to a register.
struct EightPixels {
  __m128i lo, hi;
};
inline EightPixels gatherEight(const BgraPixels& px, int64_t x, int64_t y, int64_t step) {
  const uint8_t* first = px.at(x, y);
  px.at(x + 7 * step, y);  // bounds check of the last point in checked builds
  const int64_t stride = 4 * step;
  auto load = [&](int64_t k) {
    int32_t v;
    std::memcpy(&v, first + k * stride, 4);
    return _mm_cvtsi32_si128(v);
  };
  return {_mm_unpacklo_epi64(_mm_unpacklo_epi32(load(0), load(1)),
                             _mm_unpacklo_epi32(load(2), load(3))),
          _mm_unpacklo_epi64(_mm_unpacklo_epi32(load(4), load(5)),
                             _mm_unpacklo_epi32(load(6), load(7)))};
}
#endif

// The plain form of anyHit8 for a hit test that needs no faster path.
template <class Hit>
auto anyOfEight(Hit hit, int64_t step) {
  return [hit, step](int64_t x, int64_t y) {
    bool any = false;
    for (int64_t k = 0; k < 8; ++k) any |= hit(x + k * step, y);
    return any;
  };
}

}  // namespace vorne::scan
