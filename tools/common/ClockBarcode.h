// The clock stamp: a wall-clock millisecond counter drawn as one row of big black and
// white cells across the full width of a picture, read back from a decoded picture's luma.
// It survives scaling (cells are fractions of the width) and lossy coding (each cell is
// averaged over its middle and compared with the marker's own black and white).
//
// Layout, left to right in 62 equal cells: the start marker 1 0 1 0, the counter's 40
// bits (most significant first), a CRC-16 of the counter, the end marker 0 1. White is 1.
//
// The clock is CLOCK_REALTIME: the demo editor and the viewer read the same one on one
// machine, and on two machines kept in step by NTP or PTP the reading is off by the
// clocks' offset only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorne::clockstamp {

inline constexpr int kCells = 62;
inline constexpr uint64_t kCounterModulus = uint64_t(1) << 40;

// The band's height for a picture `pictureHeight` rows high: a twelfth, at least 8 rows,
// so that it stays several rows high at any size the host scales to.
int bandHeight(int pictureHeight);

// The cells for a counter value (taken modulo 2^40); true is white.
std::array<bool, kCells> encode(uint64_t counterMs);

// Reads the stamp from an 8-bit luma plane. Rows are scanned from the top; the first row
// whose cells pass both markers and the CRC gives the counter. The band spans the full
// width, or lies inside it on a surround darker than its white cells (a stamped picture
// within a larger one). Nothing when no row holds an intact stamp.
std::optional<uint64_t> read(const uint8_t* luma, std::ptrdiff_t stride, int width, int height);

// now − stamp in milliseconds, with the counter's wrap-around undone (a stamp from the
// future gives a negative value).
double elapsedMs(double nowMs, uint64_t stampMs);

// CLOCK_REALTIME in milliseconds, modulo 2^40, with the fraction kept.
double nowMs();

}  // namespace vorne::clockstamp
