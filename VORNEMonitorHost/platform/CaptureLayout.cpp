/*
 * Computes where a source picture lands in a buffer, then converts that rectangle to points.
 * layoutAttachments() takes the result of layoutCapture() and divides by a factor that joins both
 * scales.
 */
#include "platform/CaptureLayout.h"

#include <algorithm>
#include <cmath>

namespace vorne {

CaptureLayout layoutCapture(int sourceWidth, int sourceHeight, int bufferWidth, int bufferHeight,
                            bool scalesToFit) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || bufferWidth <= 0 || bufferHeight <= 0) return {};
  if (!scalesToFit) {
    return {0, 0, std::min(sourceWidth, bufferWidth), std::min(sourceHeight, bufferHeight), 1.0};
  }
  const double scale =
      std::min(double(bufferWidth) / sourceWidth, double(bufferHeight) / sourceHeight);
  // Rounded, then clamped, so that a source of the buffer's aspect fills it exactly.
  const int width = std::clamp(int(std::lround(sourceWidth * scale)), 1, bufferWidth);
  // A 1920x1080 source in a 1280x1280 buffer has scale 2/3, giving 1280x720 at y = 280. The lower
  // bound of 1 keeps a very thin source from rounding away to nothing.
  const int height = std::clamp(int(std::lround(sourceHeight * scale)), 1, bufferHeight);
  return {(bufferWidth - width) / 2, (bufferHeight - height) / 2, width, height, scale};
}

LayoutAttachments layoutAttachments(const CaptureLayout& layout, double sourcePixelsPerPoint) {
  // A density of zero or less counts as one pixel per point, which also keeps the divisor from
  // being zero.
  const double factor = layout.scale * (sourcePixelsPerPoint > 0 ? sourcePixelsPerPoint : 1.0);
  return {Rect(layout.x / factor, layout.y / factor, layout.width / factor, layout.height / factor),
          factor};
}

}  // namespace vorne
