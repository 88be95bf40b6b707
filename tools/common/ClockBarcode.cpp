#include "common/ClockBarcode.h"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace vorne::clockstamp {
namespace {

constexpr int kCounterBits = 40, kCrcBits = 16;
constexpr int kDataStart = 4, kCrcStart = kDataStart + kCounterBits,
              kEndStart = kCrcStart + kCrcBits;
static_assert(kEndStart + 2 == kCells);

// CRC-16/CCITT over the counter's five bytes.
uint16_t crc16(uint64_t counter) {
  uint16_t crc = 0xFFFF;
  for (int byte = 4; byte >= 0; --byte) {
    crc ^= uint16_t(((counter >> (8 * byte)) & 0xFF) << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// Mean luma of the middle half of each cell on one row.
std::array<double, kCells> sampleRow(const uint8_t* row, int width) {
  std::array<double, kCells> levels{};
  for (int cell = 0; cell < kCells; ++cell) {
    const int x0 = width * cell / kCells, x1 = width * (cell + 1) / kCells;
    const int quarter = (x1 - x0) / 4;
    const int from = x0 + quarter, to = std::max(from + 1, x1 - quarter);
    int sum = 0;
    for (int x = from; x < to; ++x) sum += row[x];
    levels[std::size_t(cell)] = double(sum) / (to - from);
  }
  return levels;
}

std::optional<uint64_t> decodeLevels(const std::array<double, kCells>& levels) {
  const double white = std::min(levels[0], levels[2]);
  const double black = std::max(levels[1], levels[3]);
  // A real band is near full contrast; flat or gently varying rows are not one.
  if (white - black < 64) return std::nullopt;
  const double threshold = (white + black) / 2;
  auto bit = [&](int cell) { return levels[std::size_t(cell)] > threshold; };
  if (bit(kEndStart) || !bit(kEndStart + 1)) return std::nullopt;
  uint64_t counter = 0;
  for (int i = 0; i < kCounterBits; ++i) counter = (counter << 1) | uint64_t(bit(kDataStart + i));
  uint16_t crc = 0;
  for (int i = 0; i < kCrcBits; ++i) crc = uint16_t((crc << 1) | uint16_t(bit(kCrcStart + i)));
  if (crc != crc16(counter)) return std::nullopt;
  return counter;
}

}  // namespace

int bandHeight(int pictureHeight) { return std::max(8, pictureHeight / 12); }

std::array<bool, kCells> encode(uint64_t counterMs) {
  const uint64_t counter = counterMs % kCounterModulus;
  std::array<bool, kCells> cells{};
  cells[0] = true, cells[2] = true;
  for (int i = 0; i < kCounterBits; ++i)
    cells[std::size_t(kDataStart + i)] = (counter >> (kCounterBits - 1 - i)) & 1;
  const uint16_t crc = crc16(counter);
  for (int i = 0; i < kCrcBits; ++i)
    cells[std::size_t(kCrcStart + i)] = (crc >> (kCrcBits - 1 - i)) & 1;
  cells[kEndStart + 1] = true;
  return cells;
}

std::optional<uint64_t> read(const uint8_t* luma, std::ptrdiff_t stride, int width, int height) {
  // Each cell must keep a middle to average over.
  if (!luma || width < kCells * 4 || height < 1) return std::nullopt;
  // Steps of a third of the band's height when the stamped picture fills this one.
  const int step = std::max(1, bandHeight(height) / 3);
  for (int y = step / 2; y < height; y += step) {
    const uint8_t* row = luma + stride * y;
    if (auto counter = decodeLevels(sampleRow(row, width))) return counter;
    // The stamped picture may sit inside a larger one (a whole editor window, letterbox
    // bars): the band begins and ends with a white cell, so its ends are the outermost
    // pixels brighter than the row's middle level.
    const auto [low, high] = std::minmax_element(row, row + width);
    if (*high - *low < 64) continue;
    const int middle = (*low + *high) / 2;
    int left = 0, right = width;
    while (left < width && row[left] <= middle) ++left;
    while (right > left && row[right - 1] <= middle) --right;
    if ((left > 0 || right < width) && right - left >= kCells * 4) {
      if (auto counter = decodeLevels(sampleRow(row + left, right - left))) return counter;
    }
  }
  return std::nullopt;
}

double elapsedMs(double nowMs, uint64_t stampMs) {
  const double modulus = double(kCounterModulus);
  double elapsed = std::fmod(nowMs - double(stampMs % kCounterModulus), modulus);
  if (elapsed < 0) elapsed += modulus;
  if (elapsed >= modulus / 2) elapsed -= modulus;
  return elapsed;
}

double nowMs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  const uint64_t wholeMs = (uint64_t(t.tv_sec) * 1000 + uint64_t(t.tv_nsec) / 1000000);
  return double(wholeMs % kCounterModulus) + double(t.tv_nsec % 1000000) / 1e6;
}

}  // namespace vorne::clockstamp
