// Where captured content lands in a stream's buffer: scaled to fit (aspect kept, centred)
// or, without scaling, at the top-left and cut off at the edges. Pure arithmetic shared by
// the capture backends so that their pictures and attachments agree.
#pragma once

#include "platform/Geometry.h"

namespace vorne {

struct CaptureLayout {
  int x = 0;  // content rectangle in buffer pixels
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1;  // buffer pixels per source pixel

  bool operator==(const CaptureLayout&) const = default;
};

// Whether a side of `source` pixels shrunk to `target` stays within 2:1, the most a capture
// shrinks in one step (an odd side's last pixel over it allowed). The capture sizes its
// buffer by it and the X11 backend chooses its server-side scale by it: they must agree.
inline bool shrinksAtMostByHalf(double source, int target) { return target * 2 + 2 >= source; }

// An empty layout for an empty source or buffer.
CaptureLayout layoutCapture(int sourceWidth, int sourceHeight, int bufferWidth, int bufferHeight,
                            bool scalesToFit);

// The sample attachments for a layout: the content rectangle in points of the buffer and
// buffer pixels per point, given how many source pixels make one point.
struct LayoutAttachments {
  Rect contentRect;
  double scaleFactor = 1;
};
LayoutAttachments layoutAttachments(const CaptureLayout& layout, double sourcePixelsPerPoint);

}  // namespace vorne
