#include "analysis/PremierePictureFraming.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "analysis/PixelScan.h"

namespace vorne {
namespace {

// Anything but black (or transparent) is lit; the side bars are pure black.
inline bool isLit(const uint8_t* p) {
  return (p[3] != 0) & ((p[0] >= 5) | (p[1] >= 5) | (p[2] >= 5));
}

// Whether any of the eight pixels x, x + step, … x + 7·step of row y is lit.
inline bool anyLitOfEight(const scan::BgraPixels& px, int64_t x, int64_t y, int64_t step) {
#if defined(__SSE2__)
  const scan::EightPixels p = scan::gatherEight(px, x, y, step);
  const __m128i zero = _mm_setzero_si128();
  const __m128i colour = _mm_set1_epi32(0x00FFFFFF), alpha = _mm_set1_epi32(int32_t(0xFF000000));
  const __m128i four = _mm_set1_epi8(4);
  auto dark = [&](__m128i v) {                                             // all ones where not lit
    const __m128i bright = _mm_and_si128(_mm_subs_epu8(v, four), colour);  // channels ≥ 5
    return _mm_or_si128(_mm_cmpeq_epi32(bright, zero),
                        _mm_cmpeq_epi32(_mm_and_si128(v, alpha), zero));
  };
  return _mm_movemask_epi8(_mm_and_si128(dark(p.lo), dark(p.hi))) != 0xFFFF;
#else
  bool any = false;
  for (int64_t k = 0; k < 8; ++k) any |= isLit(px.at(x + k * step, y));
  return any;
#endif
}

constexpr std::array<double, 5> kPremiereRatios = {0.5625, 0.75, 0.8, 1.0, 4.0 / 3};

}  // namespace

bool PremierePictureFraming::differsFromConfirmed(const Rect& guess) const {
  if (!confirmed) return true;
  return reachesFramingTolerance(guess.minX(), confirmed->minX()) ||
         reachesFramingTolerance(guess.minY(), confirmed->minY()) ||
         reachesFramingTolerance(guess.width(), confirmed->width()) ||
         reachesFramingTolerance(guess.height(), confirmed->height());
}

std::optional<Rect> PremierePictureFraming::guess(const PixelBuffer& buffer) {
  const auto pixels = scan::BgraPixels::open(buffer);
  if (!pixels || !pixels->hasMemory()) return std::nullopt;
  const int64_t W = pixels->width(), H = pixels->height();
  if (!(W > 63 && H > 63)) return std::nullopt;

  const int64_t g = W < 960 ? 2 : W / 480;
  const int64_t v = g < 4 ? 8 : 2 * g;
  const auto litAt = [&](int64_t x, int64_t y) { return isLit(pixels->at(x, y)); };
  const auto anyLitAt = [&](int64_t x, int64_t y) { return anyLitOfEight(*pixels, x, y, g); };
  auto litBox = [&](int64_t x0, int64_t xEnd, int64_t y0, int64_t yEnd) {
    return scan::gridBoundingBox(x0, xEnd, y0, yEnd, g, litAt, anyLitAt);
  };

  // A picture that is not lit from edge to edge must reach within v of the top and of the
  // bottom. When the grid rows there are dark (a black feed, a letterboxed picture) only
  // the edge-to-edge test remains, and it needs just the grid columns within v of the
  // sides, so the rest of the frame is not read.
  auto firstGridLineFrom = [g](int64_t from) {
    return (std::max<int64_t>(0, from) + g - 1) / g * g;
  };
  const int64_t firstBottomRow = firstGridLineFrom(H - v);
  const bool reachesTop = litBox(0, W, 0, std::min(H, v + 1)).has_value();
  const bool reachesBottom = firstBottomRow < H && litBox(0, W, firstBottomRow, H).has_value();
  if (!reachesTop || !reachesBottom) {
    const int64_t firstRightColumn = firstGridLineFrom(W - v);
    const bool litLeft = litBox(0, std::min(W, v + 1), 0, H).has_value();
    const bool litRight = firstRightColumn < W && litBox(firstRightColumn, W, 0, H).has_value();
    if (litLeft && litRight) return Rect(0, 0, 1, 1);
    return std::nullopt;
  }

  const auto lit = litBox(0, W, 0, H);
  if (!lit) return std::nullopt;
  if (lit->minX <= v && lit->maxX >= W - v) return Rect(0, 0, 1, 1);
  if (!(std::abs(lit->minX + lit->maxX - (W - 1)) <= 2 * v)) return std::nullopt;

  const double G = double(lit->maxX - lit->minX + g) / double(H);
  double N = kPremiereRatios[0];
  for (double r : kPremiereRatios)
    if (std::fabs(G - r) < std::fabs(G - N)) N = r;  // strict: the earlier ratio wins a tie
  if (!(std::fabs(G / N - 1) < 0.015)) return std::nullopt;

  const double pictureWidth = N * double(H);
  const double Q = (double(W) - pictureWidth) / 2;
  if (!(Q > double(v) && std::fabs(double(lit->minX) - Q) <= double(v) &&
        std::fabs(double(lit->maxX) - (Q + pictureWidth)) <= double(v)))
    return std::nullopt;

  // Both picture edges must be lit on enough rows, not just touched by a stray pixel.
  const int64_t U = std::max<int64_t>(0, scan::truncIndex(Q));
  const int64_t S = std::min(scan::truncIndex(Q + pictureWidth) - 1, W - 1);
  const int64_t leftTo = std::min(U + v, W - 1), rightFrom = std::max<int64_t>(0, S - v);
  auto anyLit = [&](int64_t from, int64_t to, int64_t y) {
    for (int64_t x = from; x <= to; ++x)
      if (isLit(pixels->at(x, y))) return true;
    return false;
  };
  int leftRows = 0, rightRows = 0;
  for (int64_t j = 1; j <= 32; ++j) {
    const int64_t y = H * j / 33;
    leftRows += anyLit(U, leftTo, y);
    rightRows += anyLit(rightFrom, S, y);
  }
  if (leftRows < 6 || rightRows < 6) return std::nullopt;

  const double left = std::floor(Q);
  return Rect(left / double(W), 0, (std::ceil(Q + pictureWidth) - left) / double(W), 1);
}

}  // namespace vorne
