/*
 * Scales both sides by one shared factor, then rounds each separately, so the aspect ratio can
 * shift slightly.
 */
#include "encoding/StreamQuality.h"

#include <algorithm>
#include <cmath>

namespace vorne {

PixelSize fittedSize(double maxWidth, double maxHeight, double width, double height) {
  const double scale =
      std::min({maxWidth / std::max(width, 1.0), maxHeight / std::max(height, 1.0), 1.0});
  auto side = [](double value) {
    // Truncation toward zero; non-finite or huge input clamps instead of overflowing.
    const double truncated = std::isfinite(value) ? std::trunc(value) : 0.0;
    const long long whole = static_cast<long long>(std::clamp(truncated, -1e9, 1e9));
    // Also catches zero, negative and non-finite sides.
    if (whole < 16) return 16;
    // For 1080 × 1920 in a 1920 × 1080 box, width 607.5 truncates to 607, then drops to 606.
    return static_cast<int>(whole - whole % 2);
  };
  return PixelSize{side(width * scale), side(height * scale)};
}

}  // namespace vorne
