// Shared pieces of picture framing: the "same framing" tolerance, the confirmation step
// that both framing states use, and the visible-content test.
//
// A picture rectangle is normalised to its buffer: fractions of the buffer's width and
// height, origin at the top-left pixel, y downwards.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

#include "platform/Geometry.h"
#include "platform/PixelBuffer.h"

namespace vorne {

// Edges and sizes closer than this (in normalised units) are the same framing.
inline constexpr double kFramingTolerance = 0.003;

// True when |a − b| reaches kFramingTolerance. A difference written as 0.003 (0.103 − 0.1)
// comes out a hair below it in doubles and still counts as reaching it.
inline bool reachesFramingTolerance(double a, double b) {
  return std::fabs(a - b) >= kFramingTolerance - 1e-12;
}

// True when minX, width, minY and height each differ by strictly less than 0.003.
bool sameFraming(const Rect& a, const Rect& b);

// One step of the confirmation state machine over (candidate, count, confirmed): a guess
// is reported on its second consecutive sighting, and a stable rectangle only once.
// Returns the rectangle to act on now, or nothing.
std::optional<Rect> observeFraming(std::optional<Rect>& candidate, int64_t& count,
                                   std::optional<Rect>& confirmed,
                                   const std::optional<Rect>& guess);

// False only when every one of 49 sampled alpha bytes (a 7 × 7 grid) is zero, or the
// buffer has no pixels. A buffer that is not BGRA counts as visible.
bool hasVisibleContent(const PixelBuffer& buffer);

}  // namespace vorne
