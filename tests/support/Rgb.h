// Reading colours out of decoded or captured BGRA pictures.
#pragma once

#include <cstdint>
#include <cstdlib>

#include "platform/PixelBuffer.h"

namespace vorne::testing {

struct Rgb {
  int r, g, b;
};

inline Rgb rgbAt(const PixelBuffer& bgra, int x, int y) {
  auto lock = bgra.lockReadOnly();
  const uint8_t* p = lock.row(y) + x * 4;
  return {p[2], p[1], p[0]};
}

// The sum of the channel differences: small for colours an encoder left alike.
inline int distance(Rgb a, Rgb b) {
  return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

}  // namespace vorne::testing
