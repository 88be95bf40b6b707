#include "analysis/JianyingPictureFraming.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "analysis/JianyingPlayerWindow.h"
#include "analysis/PixelScan.h"

namespace vorne {
namespace {

using scan::BgraPixels;

// Jianying's player fills the space around the picture with a neutral dark grey:
// 30 ≤ G ≤ 46, |R − G| ≤ 2 and |G − B| ≤ 2. A content pixel is opaque (A > 240) and not
// that grey; black letterbox bars of the film count as content. Written without branches
// (unsigned wrap-around turns each range test into one comparison).
inline bool isContent(const uint8_t* p) {
  const unsigned b = p[0], g = p[1], r = p[2], a = p[3];
  const bool grey = (g - 30u <= 16u) & (r - g + 2u <= 4u) & (g - b + 2u <= 4u);
  return (a > 240u) & !grey;
}

#if defined(__SSE2__)
// isContent for the four BGRA pixels in the 32-bit lanes of v: all ones where content.
inline __m128i contentLanes(__m128i v) {
  const __m128i byte = _mm_set1_epi32(0xFF);
  const __m128i b = _mm_and_si128(v, byte);
  const __m128i g = _mm_and_si128(_mm_srli_epi32(v, 8), byte);
  const __m128i r = _mm_and_si128(_mm_srli_epi32(v, 16), byte);
  const __m128i a = _mm_srli_epi32(v, 24);
  const __m128i within2 = _mm_set1_epi32(3), minus3 = _mm_set1_epi32(-3);
  const __m128i rg = _mm_sub_epi32(r, g), gb = _mm_sub_epi32(g, b);
  __m128i grey =
      _mm_and_si128(_mm_cmpgt_epi32(g, _mm_set1_epi32(29)), _mm_cmplt_epi32(g, _mm_set1_epi32(47)));
  grey =
      _mm_and_si128(grey, _mm_and_si128(_mm_cmpgt_epi32(rg, minus3), _mm_cmplt_epi32(rg, within2)));
  grey =
      _mm_and_si128(grey, _mm_and_si128(_mm_cmpgt_epi32(gb, minus3), _mm_cmplt_epi32(gb, within2)));
  return _mm_andnot_si128(grey, _mm_cmpgt_epi32(a, _mm_set1_epi32(240)));
}
#endif

// Whether any of the eight pixels x, x + step, … x + 7·step of row y is content. The coarse
// scan tests every grid point of the scan area when there is no picture; four at a time
// keeps that well under one full read of the frame.
inline bool anyContentOfEight(const BgraPixels& px, int64_t x, int64_t y, int64_t step) {
#if defined(__SSE2__)
  const scan::EightPixels p = scan::gatherEight(px, x, y, step);
  return _mm_movemask_epi8(_mm_or_si128(contentLanes(p.lo), contentLanes(p.hi))) != 0;
#else
  bool any = false;
  for (int64_t k = 0; k < 8; ++k) any |= isContent(px.at(x + k * step, y));
  return any;
#endif
}

constexpr std::array<double, 11> kPictureRatios = {16.0 / 9, 9.0 / 16, 1.0,  4.0 / 3, 3.0 / 4, 0.8,
                                                   1.5,      2.0,      2.35, 2.39,    2.4};

bool matchesPictureRatio(double ratio) {
  for (double t : kPictureRatios)
    if (std::fabs(ratio / t - 1) < 0.008) return true;
  return false;
}

// Where the window's image lies in the buffer and the area that is scanned for the
// picture (the window less 6 points at the sides and 72 at top and bottom).
struct ScanArea {
  double s;                          // buffer pixels per window point
  double x0, y0;                     // top-left of the window's image
  double ww, wh;                     // window size in points
  int64_t left, right, top, bottom;  // columns left … right − 1, rows top … bottom − 1
  int64_t J;                         // first row of the picture search

  double centreX() const { return x0 + ww * s / 2; }
  double centreY() const { return y0 + wh * s / 2; }
};

class Detector {
 public:
  Detector(const BgraPixels& pixels, const ScanArea& area) : px_(pixels), a_(area) {}

  std::optional<Rect> run() {
    const int64_t N = std::max<int64_t>(1, scan::nearestIndex(1.5 * a_.s));
    const auto coarse = scan::gridBoundingBox(
        a_.left, a_.right, a_.J, a_.bottom, N,
        [&](int64_t x, int64_t y) { return isContent(px_.at(x, y)); },
        [&](int64_t x, int64_t y) { return anyContentOfEight(px_, x, y, N); });
    if (!coarse || !(coarse->minX < coarse->maxX && coarse->minY < coarse->maxY))
      return std::nullopt;
    int64_t minX = coarse->minX, maxX = coarse->maxX, minY = coarse->minY, maxY = coarse->maxY;

    // Refine the edges at full resolution in bands N wide, each band placed at the edge as
    // refined so far; only pixels beyond the current edge can move it.
    const int64_t rowFrom = std::max(a_.J, minY - N), rowTo = std::min(maxY + N, a_.bottom - 1);
    for (int64_t y = rowFrom; y <= rowTo; ++y) {
      for (int64_t x = std::max(a_.left, minX - N); x < minX; ++x)
        if (isContent(px_.at(x, y))) {
          minX = x;
          break;
        }
      for (int64_t x = std::min(maxX + N, a_.right - 1); x > maxX; --x)
        if (isContent(px_.at(x, y))) {
          maxX = x;
          break;
        }
    }
    for (int64_t x = minX; x <= maxX; ++x) {
      for (int64_t y = std::max(a_.J, minY - N); y < minY; ++y)
        if (isContent(px_.at(x, y))) {
          minY = y;
          break;
        }
      for (int64_t y = std::min(maxY + N, a_.bottom - 1); y > maxY; --y)
        if (isContent(px_.at(x, y))) {
          maxY = y;
          break;
        }
    }

    const int64_t x = minX, y = minY, w = maxX - minX + 1, h = maxY - minY + 1;
    const int64_t scanWidth = a_.right - a_.left, scanHeight = a_.bottom - a_.J;
    const double s = a_.s;
    const bool accepted =
        matchesPictureRatio(double(w) / double(h)) &&
        double(w) * double(h) > 0.12 * double(scanWidth) * double(scanHeight) &&
        std::fabs(double(x + w / 2) - a_.centreX()) < 5 * s &&
        std::fabs(double(y + h / 2) - a_.centreY()) < 30 * s &&
        (std::fabs(double(w - scanWidth)) < 4 * s || std::fabs(double(h - scanHeight)) < 5 * s);
    if (accepted) return normalised(x, y, w, h);
    return portraitFallback();
  }

 private:
  // A 9:16 picture in a tall window, found from rows that are almost all content.
  std::optional<Rect> portraitFallback() {
    const int64_t left = a_.left, right = a_.right, J = a_.J, bottom = a_.bottom;
    const double s = a_.s;
    if (!(right - left > 80 && 2 * (right - left) < bottom - J)) return std::nullopt;

    std::array<int64_t, 21> columns;
    for (int64_t i = 1; i <= 21; ++i) columns[i - 1] = left + ((right - left - 1) * i) / 22;
    auto contentSamples = [&](int64_t y) {
      int count = 0;
      for (int64_t x : columns) count += isContent(px_.at(x, y));
      return count;
    };
    auto isContentRow = [&](int64_t y) { return contentSamples(y) >= 16; };

    const int64_t P = std::max<int64_t>(1, scan::nearestIndex(s));
    int64_t n = 0, first = -1, last = -1, contentRows = 0;
    for (int64_t y = J; y < bottom; y += P, ++n) {
      if (!isContentRow(y)) continue;
      if (first < 0) first = n;
      last = n;
      ++contentRows;
    }
    if (first < 0 || first < 4 || last > n - 5) return std::nullopt;
    // Every content row lies between the first and the last.
    if (contentRows * 20 < (last - first + 1) * 19) return std::nullopt;

    const int64_t M = std::max<int64_t>(3, scan::truncIndex(14 * s));
    const int64_t L = J + first * P, O = J + last * P;
    if (L - M < J || O + M >= bottom) return std::nullopt;
    if (contentSamples(L - M) > 3 || contentSamples(O + M) > 3) return std::nullopt;

    int64_t T = L;
    while (T > J && T > L - P && isContentRow(T - 1)) --T;
    int64_t E = O + 1;
    while (E < std::min(O + P, bottom) && isContentRow(E)) ++E;
    const int64_t h = E - T;
    if (h < 1) return std::nullopt;
    if (std::fabs(double((T + E) / 2) - a_.centreY()) > 28 * s) return std::nullopt;

    const int64_t xs = std::max<int64_t>(0, scan::ceilIndex(a_.x0 + s));
    const int64_t xe = std::min(px_.width(), scan::floorIndex(a_.x0 + (a_.ww - 1) * s));
    if (xe <= xs) return std::nullopt;
    std::array<int64_t, 11> lefts, rights;
    size_t pairs = 0;
    for (int64_t k = 1; k <= 11; ++k) {
      const int64_t y = T + (h * k) / 12;
      int64_t l = xs;
      while (l < xe && !isContent(px_.at(l, y))) ++l;
      if (l == xe) continue;
      int64_t r = xe - 1;
      while (!isContent(px_.at(r, y))) --r;
      lefts[pairs] = l;
      rights[pairs] = r + 1;
      ++pairs;
    }
    if (pairs < 9) return std::nullopt;
    std::sort(lefts.begin(), lefts.begin() + pairs);
    std::sort(rights.begin(), rights.begin() + pairs);
    const int64_t mL = lefts[pairs / 2], mR = rights[pairs / 2];
    const int64_t w = mR - mL;
    const int64_t portraitWidth = 9 * h / 16;
    if (w > 0 && double(w) >= 0.94 * a_.ww * s &&
        std::fabs(double(w - portraitWidth)) <= std::max(2.0, 0.012 * 9 * double(h) / 16) &&
        std::fabs(double((mL + mR) / 2) - a_.centreX()) <= 5 * s)
      return normalised(mL, T, w, h);
    return std::nullopt;
  }

  Rect normalised(int64_t x, int64_t y, int64_t w, int64_t h) const {
    const double W = double(px_.width()), H = double(px_.height());
    return Rect(double(x) / W, double(y) / H, double(w) / W, double(h) / H);
  }

  const BgraPixels& px_;
  ScanArea a_;
};

}  // namespace

std::optional<Rect> JianyingPictureFraming::guess(const PixelBuffer& buffer,
                                                  const std::optional<Rect>& contentRect,
                                                  Size windowSize) {
  const double ww = windowSize.width, wh = windowSize.height;
  // Written so that NaN fails too.
  if (!(ww >= kMinimumPlayerWidth && wh >= kMinimumPlayerHeight) || !std::isfinite(ww) ||
      !std::isfinite(wh))
    return std::nullopt;
  const auto pixels = BgraPixels::open(buffer);
  if (!pixels || !pixels->hasMemory()) return std::nullopt;
  const int64_t W = pixels->width(), H = pixels->height();

  Rect c(0, 0, double(W), double(H));
  if (contentRect) {
    const Rect r = contentRect->standardized();
    if (r.minX() >= 0 && r.minY() >= 0 && r.maxX() <= double(W) && r.maxY() <= double(H) &&
        r.width() > 0 && r.height() > 0)
      c = r;
  }

  ScanArea a{};
  a.ww = ww;
  a.wh = wh;
  a.s = std::min(c.width() / ww, c.height() / wh);
  const double s = a.s;
  a.x0 = c.minX() + (c.width() - ww * s) / 2;
  a.y0 = c.minY() + (c.height() - wh * s) / 2;
  a.left = scan::ceilIndex(a.x0 + 6 * s);
  a.right = scan::floorIndex(a.x0 + ww * s - 6 * s);
  a.top = scan::ceilIndex(a.y0 + 72 * s);
  a.bottom = scan::floorIndex(a.y0 + wh * s - 72 * s);
  if (!(a.left >= 0 && a.right <= W && a.top >= 0 && a.bottom <= H && a.right - a.left > 80 &&
        a.bottom - a.top > 60))
    return std::nullopt;

  // A row is blank when none of five spread samples is content.
  auto isBlankRow = [&](int64_t y) {
    for (int64_t k = 0; k <= 4; ++k)
      if (isContent(pixels->at(a.left + (k * (a.right - a.left - 1)) / 4, y))) return false;
    return true;
  };
  // Skip a band of content touching the top (a toolbar edge) when a clean row follows it.
  a.J = a.top;
  if (!isBlankRow(a.top)) {
    const int64_t limit =
        std::min(a.top + std::max<int64_t>(3, scan::truncIndex(8 * s)), a.bottom - 1);
    for (int64_t y = a.top + 1; y < limit; ++y) {
      if (isBlankRow(y) && isBlankRow(y + 1)) {
        a.J = y;
        break;
      }
    }
  }
  return Detector(*pixels, a).run();
}

}  // namespace vorne
