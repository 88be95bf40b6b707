// Reading a screenshot into a BGRA pixel buffer for the detectors: a PNG (any colour type;
// without alpha it is opaque) or raw BGRA bytes of a known size. Pixel values are taken as
// stored; no gamma or colour conversion is applied.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/PixelBuffer.h"

namespace vorne::detect {

// Largest picture accepted by default, in pixels (8192 × 8192, a 256 MB buffer: room for
// a screenshot of several 8K displays).
inline constexpr int64_t kMaximumPixels = int64_t(8192) * 8192;
inline constexpr int kMaximumSide = 65535;

// A buffer, or a one-line reason in English for the user.
using ImageResult = std::variant<PixelBufferRef, std::string>;

// A picture larger than maximumPixels is refused before any pixel memory is taken.
ImageResult decodePng(std::span<const uint8_t> bytes, int64_t maximumPixels = kMaximumPixels);
// Rows of width × 4 bytes, top row first; the byte count must match exactly.
ImageResult decodeBgra(std::span<const uint8_t> bytes, int width, int height,
                       int64_t maximumPixels = kMaximumPixels);

// Reads a whole file; a reason when it cannot be opened or is larger than `maximumBytes`.
std::variant<std::vector<uint8_t>, std::string> readFileBytes(const std::string& path,
                                                              uint64_t maximumBytes);

}  // namespace vorne::detect
