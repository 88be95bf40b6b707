/*
 * Turns a stream of guessed rectangles into occasional reports, with all progress held in the
 * caller's variables, and separately samples a buffer's alpha.
 */
#include "analysis/PictureFraming.h"

#include <cmath>

#include "analysis/PixelScan.h"

namespace vorne {

bool sameFraming(const Rect& a, const Rect& b) {
  return !reachesFramingTolerance(a.minX(), b.minX()) &&
         !reachesFramingTolerance(a.width(), b.width()) &&
         !reachesFramingTolerance(a.minY(), b.minY()) &&
         !reachesFramingTolerance(a.height(), b.height());
}

std::optional<Rect> observeFraming(std::optional<Rect>& candidate, int64_t& count,
                                   std::optional<Rect>& confirmed,
                                   const std::optional<Rect>& guess) {
  if (!guess) {
    candidate.reset();
    count = 0;
    return std::nullopt;
  }
  // The candidate stays at its first sighting, so slow drift cannot build up: 0.100, 0.102, 0.104
  // restarts the count at the third.
  if (!candidate || !sameFraming(*candidate, *guess)) {
    candidate = guess;
    count = 1;
    return std::nullopt;
  }
  ++count;
  // A missing guess leaves confirmed set, so the same rectangle coming back later is not reported
  // again.
  if (count >= 2 && (!confirmed || !sameFraming(*confirmed, *guess))) {
    confirmed = guess;
    return guess;
  }
  return std::nullopt;
}

bool hasVisibleContent(const PixelBuffer& buffer) {
  const auto pixels = scan::BgraPixels::open(buffer);
  if (!pixels || !pixels->hasMemory()) return true;
  const int64_t W = pixels->width(), H = pixels->height();
  if (W <= 0 || H <= 0) return false;
  for (int64_t i = 1; i <= 7; ++i)
    for (int64_t j = 1; j <= 7; ++j)
      if (pixels->at(W * j / 8, H * i / 8)[3] != 0) return true;
  return false;
}

}  // namespace vorne
