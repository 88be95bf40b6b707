// Pictures for the encoder tests and benchmarks, and a libavcodec decoder for checking
// what comes out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/PixelBuffer.h"

namespace vorne::pictures {

struct Rgb {
  uint8_t r, g, b;
};

// The host's test pattern: 1920 × 1080, eight bars 240 wide over the top 790 rows, black
// below, and a white 160 × 95 block 95 rows above the bottom at x.
PixelBufferRef colourBars(int blockX = 0);
// The bars' colours, left to right.
std::vector<Rgb> barColours();
// A diagonal gradient that moves by `shift` pixels.
PixelBufferRef movingGradient(int width, int height, int shift);
// Uniform random bytes (fixed seed), opaque.
PixelBufferRef noise(int width, int height, uint32_t seed);

struct DecodedPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> y, u, v;  // tightly packed planes
  int colorPrimaries = 0, colorTransfer = 0, colorMatrix = 0, colorRange = 0;  // AVCOL_* values
  bool key = false;
  int profile = 0;  // the decoder's reading of the SPS (AV_PROFILE_* / FF_PROFILE_* values)
};

// libavcodec's H.264 decoder fed with length-prefixed access units.
class TestDecoder {
 public:
  TestDecoder();
  ~TestDecoder();
  // Nothing when the access unit is malformed or does not decode to a picture.
  std::optional<DecodedPicture> decode(std::span<const uint8_t> lengthPrefixed);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Every value of every syntax element in the given access units (parameter sets and slice
// headers), by name, as libavcodec's header parser reads them.
std::map<std::string, std::vector<int64_t>> headerFields(
    const std::vector<std::vector<uint8_t>>& lengthPrefixedAccessUnits);

double psnr(std::span<const uint8_t> a, std::span<const uint8_t> b);

// BT.709 limited range back to 8-bit R'G'B'.
Rgb rgbFromYuv(int y, int u, int v);

}  // namespace vorne::pictures
