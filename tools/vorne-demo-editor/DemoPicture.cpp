/*
 * Paints numbered test frames into a BGRA buffer, as flat bars with a moving block or as a panned
 * texture with grain. The drawPicture overload without a clock argument picks the style from two
 * process-wide flags, has it drawn unstamped, then reads the clock and stamps last. The functions
 * that take a clock value depend on their arguments alone. Texture and grain are computed once as
 * periodic tiles, which leaves row copies and XORs for each frame.
 */
#include "DemoPicture.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "common/ClockBarcode.h"

namespace vorne::demo {
namespace {

// 3 × 5 digit glyphs, one bit per cell, rows top to bottom.
constexpr uint16_t kDigits[10] = {0x7B6F, 0x2C97, 0x73E7, 0x73CF, 0x5BC9,
                                  0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF};

// Atomic, so a setter can run while another thread draws; drawPicture loads each flag once per
// picture.
std::atomic<bool> gClockStamp{false};
std::atomic<bool> gDetailed{false};

uint32_t mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  v ^= v >> 16;
  return v;
}

// The texture's sums run from 128 - 100 - 32 = -4 to 128 + 100 + 31 = 259, and converting a double
// that does not fit in uint8_t is undefined, so the clamp comes first.
uint8_t clampByte(double v) { return uint8_t(std::clamp(v, 0.0, 255.0)); }

// A square tile, periodic, stored twice side by side so that any run of `size` pixels
// starting inside the first copy is contiguous: a panned row is a few plain copies.
struct Tile {
  int size;
  std::vector<uint32_t> pixels;
  // `v` must lie in 0 to size - 1. A column offset below size still leaves a full run: with size
  // 1024 and offset 1023 it ends at index 2046 of the 2048 pixels stored.
  const uint32_t* row(int v) const {
    return pixels.data() + std::size_t(v) * 2 * std::size_t(size);
  }
};

Tile makeTile(int size, uint32_t (*pixel)(int u, int v, int size)) {
  Tile tile{size, std::vector<uint32_t>(std::size_t(size) * 2 * std::size_t(size))};
  for (int v = 0; v < size; ++v) {
    auto* out = tile.pixels.data() + std::size_t(v) * 2 * std::size_t(size);
    for (int u = 0; u < size; ++u) out[u] = out[u + size] = pixel(u, v, size);
  }
  return tile;
}

// The wave terms meet at the tile's edges, so repeats show no seam: the sines make whole cycles
// over `size`, and du squared is equal at -size / 2 and +size / 2.
uint32_t texturePixel(int u, int v, int size) {
  constexpr double pi = std::numbers::pi;
  const double du = u - size / 2, dv = v - size / 2;
  // The zone plate's frequency rises from the centre to half a cycle a pixel at the edge.
  const double zone = std::cos(pi * (du * du + dv * dv) / size);
  const double noise = double(mix(uint32_t(v * size + u)) & 0x3F) - 32;
  const double r = 128 + 50 * zone + 50 * std::sin(2 * pi * u / size) + noise;
  const double g = 128 + 50 * zone + 50 * std::sin(4 * pi * v / size) + noise;
  const double b = 128 - 50 * zone + 50 * std::cos(2 * pi * (u + v) / size) + noise;
  return 0xFF000000U | uint32_t(clampByte(r)) << 16 | uint32_t(clampByte(g)) << 8 | clampByte(b);
}

// Low three bits of each colour, flipped at random: grain of a few levels.
uint32_t grainPixel(int u, int v, int size) {
  // The mask leaves alpha zero, so XORing grain onto the texture keeps it opaque and moves a
  // colour by at most 7, without a carry into its neighbour.
  return mix(uint32_t(v * size + u) ^ 0x9E3779B9U) & 0x00070707U;
}

// Built on first use, once even with several threads; the first detailed frame bears the cost.
const Tile& textureTile() {
  static const Tile tile = makeTile(1024, texturePixel);
  return tile;
}

const Tile& grainTile() {
  static const Tile tile = makeTile(256, grainPixel);
  return tile;
}

}  // namespace

// `stride` is in bytes, `x` and `width` in pixels. Nothing is clipped: the rectangle must lie
// inside the buffer.
void fillRect(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
              uint32_t argb) {
  for (int row = 0; row < height; ++row) {
    auto* out = reinterpret_cast<uint32_t*>(bgra + std::size_t(y + row) * stride) + x;
    std::fill(out, out + width, argb);
  }
}

void setClockStamp(bool on) { gClockStamp = on; }

void setDetailedPicture(bool on) { gDetailed = on; }

void drawClockStamp(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
                    uint64_t clockMs) {
  const auto cells = clockstamp::encode(clockMs);
  const int band = std::min(height, clockstamp::bandHeight(height));
  for (int i = 0; i < clockstamp::kCells; ++i) {
    // Each cell starts where the last one ended, so rounding leaves no gaps: at width 1920 the
    // first two cover 0-29 and 30-60. clockstamp::read divides the width the same way.
    const int x0 = x + width * i / clockstamp::kCells,
              x1 = x + width * (i + 1) / clockstamp::kCells;
    fillRect(bgra, stride, x0, y, x1 - x0, band, cells[std::size_t(i)] ? 0xFFFFFFFF : 0xFF000000);
  }
}

void drawPicture(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
                 uint64_t frame) {
  if (gDetailed) {
    drawDetailedPicture(bgra, stride, x, y, width, height, frame, std::nullopt);
  } else {
    drawPicture(bgra, stride, x, y, width, height, frame, std::nullopt);
  }
  // Stamped last, after the rest is drawn, so that the stamp is as close as it can be to
  // the moment the picture reaches the server.
  if (gClockStamp && width >= clockstamp::kCells)
    drawClockStamp(bgra, stride, x, y, width, height, uint64_t(clockstamp::nowMs()));
}

void drawPicture(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
                 uint64_t frame, std::optional<uint64_t> clockMs) {
  // With fewer than 7 pixels some bar would have no width; from 3 rows up, bars and lower part
  // each get a row.
  if (width < 7 || height < 3) return;
  const int barsHeight = height * 2 / 3;
  for (int i = 0; i < 7; ++i) {
    const int x0 = x + width * i / 7, x1 = x + width * (i + 1) / 7;
    fillRect(bgra, stride, x0, y, x1 - x0, barsHeight, kBarColors[i]);
  }
  const int lowerY = y + barsHeight, lowerHeight = height - barsHeight;
  fillRect(bgra, stride, x, lowerY, width, lowerHeight, 0xFF101010);
  const int block = std::max(1, lowerHeight / 2);
  const int travel = std::max(1, width - block);
  const int step = std::max(1, width / 120);
  // At 1920 × 1080 the block is 180, the travel 1740 and the step 16, so frame 109 gives 1744 %
  // 1740 = 4 and the block starts again at the left.
  const int position = int((frame * uint64_t(step)) % uint64_t(travel));
  fillRect(bgra, stride, x + position, lowerY + (lowerHeight - block) / 2, block, block,
           0xFFFFFFFF);

  const std::string digits = std::to_string(frame);
  const int cell = std::max(1, lowerHeight / 12);
  int cursor = x + cell;
  const int top = lowerY + cell;
  for (char c : digits) {
    const uint16_t glyph = kDigits[c - '0'];
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
        // Bit 14 is the top left cell, bit 0 the bottom right.
        if (glyph & (1 << (14 - (row * 3 + col)))) {
          fillRect(bgra, stride, cursor + col * cell, top + row * cell, cell, cell, 0xFFFFFF00);
        }
      }
    }
    cursor += 4 * cell;
    // Once the next digit would cross the right edge, the remaining ones are dropped.
    if (cursor + 3 * cell > x + width) break;
  }
  if (clockMs && width >= clockstamp::kCells)
    drawClockStamp(bgra, stride, x, y, width, height, *clockMs);
}

void drawDetailedPicture(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
                         uint64_t frame, std::optional<uint64_t> clockMs) {
  if (width <= 0 || height <= 0) return;
  const Tile& texture = textureTile();
  const Tile& grain = grainTile();
  // A slow diagonal pan, and grain at a fresh offset every frame.
  const int panU = int(frame * 3 % uint64_t(texture.size)),
            panV = int(frame * 2 % uint64_t(texture.size));
  // Zero hashes to zero, so the 1 is added to give frame 0 a scattered offset too.
  const uint32_t jump = mix(uint32_t(frame) + 1);
  const int grainU = int(jump % uint32_t(grain.size)),
            grainV = int((jump >> 16) % uint32_t(grain.size));
  for (int row = 0; row < height; ++row) {
    auto* out = reinterpret_cast<uint32_t*>(bgra + std::size_t(y + row) * stride) + x;
    const uint32_t* from = texture.row((row + panV) % texture.size) + panU;
    // Each full run is one period, so the next starts from the same source: 1920 pixels take 1024
    // and 896. The copy replaces the whole row before the XOR, so earlier grain cannot build up.
    for (int done = 0; done < width; done += texture.size)
      std::memcpy(out + done, from,
                  sizeof(uint32_t) * std::size_t(std::min(texture.size, width - done)));
    const uint32_t* noise = grain.row((row + grainV) % grain.size) + grainU;
    for (int done = 0; done < width; done += grain.size) {
      const int n = std::min(grain.size, width - done);
      for (int i = 0; i < n; ++i) out[done + i] ^= noise[i];
    }
  }
  // Stamped after the grain, which would otherwise disturb the pure black and white cells.
  if (clockMs && width >= clockstamp::kCells)
    drawClockStamp(bgra, stride, x, y, width, height, *clockMs);
}

}  // namespace vorne::demo
