// The moving picture of the demo editor: colour bars over the top two thirds, a block
// that moves one step per frame in the bottom third and the frame number, so a viewer
// tells fresh frames from stale ones. With the clock on (--clock), the top band carries the
// wall clock as a barcode (common/ClockBarcode.h) for latency measurements. Pure drawing
// into a BGRA buffer, except that drawPicture reads the clock when it is on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorne::demo {

// The seven bars, left to right, as 0xAARRGGBB.
inline constexpr uint32_t kBarColors[7] = {0xFFC0C0C0, 0xFFC0C000, 0xFF00C0C0, 0xFF00C000,
                                           0xFFC000C0, 0xFFC00000, 0xFF0000C0};

// Fills a w × h rectangle at (x, y) of a BGRA buffer with one colour.
void fillRect(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
              uint32_t argb);

// Draws frame `frame` of the picture into the rectangle (x, y, width, height), with the
// clock stamp read as late as possible when setClockStamp(true) was called.
void drawPicture(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
                 uint64_t frame);

// The same with the stamp given (nothing: no band).
void drawPicture(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
                 uint64_t frame, std::optional<uint64_t> clockMs);

// The clock band alone, across the top of the rectangle.
void drawClockStamp(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
                    uint64_t clockMs);

// Process-wide: whether drawPicture stamps the clock (vorne-demo-editor --clock).
void setClockStamp(bool on);

// The detailed picture (vorne-demo-editor --detailed): a fine texture (a zone plate over
// colour waves and pixel noise) that pans a few pixels a frame, under grain that changes
// every frame. Unlike the flat bars it costs an encoder what real footage does; the clock
// band stays as readable as on the plain picture.
void drawDetailedPicture(uint8_t* bgra, std::size_t stride, int x, int y, int width, int height,
                         uint64_t frame, std::optional<uint64_t> clockMs);

// Process-wide: whether drawPicture draws the detailed picture instead of the bars.
void setDetailedPicture(bool on);

}  // namespace vorne::demo
