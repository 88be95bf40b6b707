// Small synthetic frames for the detector tests: a filled buffer and rectangles on it.
#pragma once

#include <cstdint>

#include "platform/PixelBuffer.h"

namespace vorne::testing {

// The members stand in the byte order that fillRect writes, so brace initialisers read blue,
// green, red, alpha.
struct Bgra {
  uint8_t b = 0, g = 0, r = 0, a = 255;
};

inline constexpr Bgra kPlayerGrey{39, 38, 37, 255};  // Jianying's player background
inline constexpr Bgra kPicture{40, 120, 200, 255};   // film content: coloured and lit
inline constexpr Bgra kBlack{0, 0, 0, 255};
inline constexpr Bgra kTransparent{0, 0, 0, 0};
inline Bgra grey(uint8_t level, uint8_t alpha = 255) { return {level, level, level, alpha}; }

// Clips to the buffer pixel by pixel, so a rectangle may overhang any edge. The right and bottom
// ends are exclusive: x = 12 with w = 1256 fills columns 12 to 1267.
inline void fillRect(PixelBuffer& buffer, int64_t x, int64_t y, int64_t w, int64_t h, Bgra c) {
  for (int64_t row = y; row < y + h; ++row) {
    if (row < 0 || row >= buffer.height()) continue;
    uint8_t* line = buffer.mutableBytes() + size_t(row) * buffer.bytesPerRow();
    for (int64_t col = x; col < x + w; ++col) {
      if (col < 0 || col >= buffer.width()) continue;
      uint8_t* p = line + 4 * col;
      p[0] = c.b;
      p[1] = c.g;
      p[2] = c.r;
      p[3] = c.a;
    }
  }
}

// The format does not change the drawing: fillRect writes four bytes per pixel for 420v too, so
// such frames exercise a detector's format check, not real video planes.
inline PixelBufferRef makeFrame(int width, int height, Bgra fill, size_t bytesPerRow = 0,
                                uint32_t format = PixelBuffer::kFormatBGRA) {
  PixelBufferRef buffer = PixelBuffer::make(width, height, bytesPerRow, format);
  fillRect(*buffer, 0, 0, width, height, fill);
  return buffer;
}

}  // namespace vorne::testing
