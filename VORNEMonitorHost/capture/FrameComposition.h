// Pure pieces of the capture tick: where the picture lies in pixels, how large the encoder
// is, and the built-in test pattern.
#pragma once

#include <optional>

#include "encoding/StreamQuality.h"
#include "platform/Geometry.h"
#include "platform/PixelBuffer.h"

namespace vorne {

// Turns a normalised crop (origin top-left) into whole pixels of a W × H image, shrinking
// inwards; nothing when no whole pixel is left.
std::optional<PixelRect> cropPixelRect(const Rect& crop, int imageWidth, int imageHeight);

// The encoder's size for a picture rectangle at a quality level.
PixelSize encoderSize(StreamQuality quality, int rectWidth, int rectHeight);

// The buffer for a source of `source` pixels whose whole picture is encoded at `quality`,
// when the capture started at `fitted`, so that the picture is scaled once: a source read
// 1:1 into `fitted` stays so (the encoder's converter scales it); one that the capture
// shrinks anyway is shrunk to the encoder's own size, but not beyond 2:1 (the converter
// takes the rest), never to more than `fitted`, and only where the encoder keeps the size
// it has from `fitted`.
PixelSize encoderBufferSize(PixelSize fitted, Size source, StreamQuality quality);

namespace TestPattern {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kBarWidth = 240;
constexpr int kBarHeight = 790;
constexpr int kBlockWidth = 160;
constexpr int kBlockHeight = 95;
constexpr int kBlockBottom = 95;  // rows above the bottom edge

struct Color {
  uint8_t red, green, blue;
};
// The eight bars, left to right, in sRGB bytes.
extern const Color kBarColors[8];

// Left edge of the moving block at `now`: 420 pixels per second, wrapping after 1760.
double blockLeft(double now);

// Draws the pattern of `now` into a 1920 × 1080 BGRA buffer (opaque). The bars are drawn
// from a copy made once per process.
void render(PixelBuffer& buffer, double now);
// Redraws only the rows of the moving block in a buffer that already holds a rendered
// pattern: the result equals render(buffer, now), at a tenth of the cost.
void updateBlock(PixelBuffer& buffer, double now);

}  // namespace TestPattern

}  // namespace vorne
