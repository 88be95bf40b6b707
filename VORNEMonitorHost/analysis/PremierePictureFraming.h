// Confirmation state and picture detector for Premiere Pro's clean feed. The capture also
// keeps one of these states for Final Cut Pro's viewer. Plain value, owned by the capture.
#pragma once

#include <cstdint>
#include <optional>

#include "analysis/PictureFraming.h"
#include "platform/Geometry.h"
#include "platform/PixelBuffer.h"

namespace vorne {

struct PremierePictureFraming {
  std::optional<Rect> candidate;
  int64_t confirmations = 0;
  std::optional<Rect> confirmed;

  std::optional<Rect> observe(const std::optional<Rect>& guess) {
    return observeFraming(candidate, confirmations, confirmed, guess);
  }

  // True when nothing is confirmed or any of minX, minY, width, height of the guess
  // differs from the confirmed rectangle by 0.003 or more.
  bool differsFromConfirmed(const Rect& guess) const;

  // Finds a pillarboxed picture (black side bars) on the clean-feed display, or the
  // whole frame when it is lit from edge to edge. Results are always of full height.
  static std::optional<Rect> guess(const PixelBuffer& buffer);

  bool operator==(const PremierePictureFraming&) const = default;
};

}  // namespace vorne
