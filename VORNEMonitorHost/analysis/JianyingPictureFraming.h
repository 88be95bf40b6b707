// Confirmation state and picture detector for Jianying's detached player window.
// The state is a plain value owned by the capture and changed only on its queue; the
// detector keeps no state and reads only a sparse grid of the locked buffer.
#pragma once

#include <cstdint>
#include <optional>

#include "analysis/PictureFraming.h"
#include "platform/Geometry.h"
#include "platform/PixelBuffer.h"

namespace vorne {

struct JianyingPictureFraming {
  std::optional<Rect> candidate;  // first sighting of the rectangle being counted
  int64_t candidateCount = 0;     // consecutive sightings of candidate
  std::optional<Rect> confirmed;  // last rectangle reported

  // Feeds the detector's latest guess; returns the rectangle to crop to now, or nothing.
  std::optional<Rect> observe(const std::optional<Rect>& guess) {
    return observeFraming(candidate, candidateCount, confirmed, guess);
  }

  // Finds the film picture in a capture of the player window. `contentRect` (buffer
  // pixels) says where the window's image lies in the buffer; the whole buffer is used
  // when it is absent or does not fit. `windowSize` is the window's size in points.
  // Returns a normalised picture rectangle, or nothing (never fails otherwise).
  static std::optional<Rect> guess(const PixelBuffer& buffer,
                                   const std::optional<Rect>& contentRect, Size windowSize);

  bool operator==(const JianyingPictureFraming&) const = default;
};

}  // namespace vorne
