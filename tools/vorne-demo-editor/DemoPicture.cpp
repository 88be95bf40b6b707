/*
 * Paints the demo editor's test picture into a pixel buffer owned by the caller. Bars, block,
 * digits and clock barcode all go through fillRect, and later shapes overwrite earlier ones. The
 * shorter drawPicture overload draws through the longer one without a stamp, then adds the clock
 * itself if the process-wide flag is set. Nothing is clipped here, so the rectangles passed in
 * must lie inside the buffer.
 */
#include "DemoPicture.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "common/ClockBarcode.h"

namespace vorne::demo {
namespace {

// 3 × 5 digit glyphs, one bit per cell, rows top to bottom.
constexpr uint16_t kDigits[10] = {0x7B6F, 0x2C97, 0x73E7, 0x73CF, 0x5BC9,
                                  0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF};

std::atomic<bool> gClockStamp{false};

}  // namespace

// `stride` counts bytes, while `x` and `width` count four-byte pixels. An 0xAARRGGBB word lands in
// memory as B, G, R, A on a little-endian machine.
void fillRect(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
              uint32_t argb) {
  for (int row = 0; row < height; ++row) {
    auto* out = reinterpret_cast<uint32_t*>(bgra + std::size_t(y + row) * stride) + x;
    std::fill(out, out + width, argb);
  }
}

void setClockStamp(bool on) { gClockStamp = on; }

void drawClockStamp(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
                    uint64_t clockMs) {
  const auto cells = clockstamp::encode(clockMs);
  const int band = std::min(height, clockstamp::bandHeight(height));
  for (int i = 0; i < clockstamp::kCells; ++i) {
    // Neighbouring cells share an edge, so rounding leaves no gaps. Both callers here check that
    // the width reaches kCells, which gives each cell at least one pixel.
    const int x0 = x + width * i / clockstamp::kCells,
              x1 = x + width * (i + 1) / clockstamp::kCells;
    fillRect(bgra, stride, x0, y, x1 - x0, band, cells[std::size_t(i)] ? 0xFFFFFFFF : 0xFF000000);
  }
}

void drawPicture(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
                 uint64_t frame) {
  drawPicture(bgra, stride, x, y, width, height, frame, std::nullopt);
  // Stamped last, after the rest is drawn, so that the stamp is as close as it can be to
  // the moment the picture reaches the server.
  if (gClockStamp && width >= clockstamp::kCells)
    drawClockStamp(bgra, stride, x, y, width, height, uint64_t(clockstamp::nowMs()));
}

void drawPicture(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
                 uint64_t frame, std::optional<uint64_t> clockMs) {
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
  // At 1280 × 720 the block is 120 wide, travel is 1160 and step is 10, so frame 116 is back at
  // the left edge.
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
        // Bit 14 is the top left cell, bit 0 the bottom right one.
        if (glyph & (1 << (14 - (row * 3 + col)))) {
          fillRect(bgra, stride, cursor + col * cell, top + row * cell, cell, cell, 0xFFFFFF00);
        }
      }
    }
    cursor += 4 * cell;
    // A number too long for the width loses its last digits.
    if (cursor + 3 * cell > x + width) break;
  }
  if (clockMs && width >= clockstamp::kCells)
    drawClockStamp(bgra, stride, x, y, width, height, *clockMs);
}

}  // namespace vorne::demo
