#include "analysis/FinalCutPictureFraming.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "analysis/PixelScan.h"

namespace vorne::FinalCutPictureFraming {
namespace {

using scan::BgraPixels;

constexpr std::array<double, 7> kViewerRatios = {16.0 / 9, 0.5625, 1.0, 0.8, 0.75, 4.0 / 3, 1.5};

// Column sample count bound: W ÷ (W ÷ 480) stays below 720 for W ≥ 960, and W ÷ 2 below
// 480 for narrower buffers.
constexpr int64_t kMaximumColumns = 721;

// The viewer's background level when its edges do not say otherwise.
constexpr int kDefaultLevel = 22;

// Level of an opaque neutral grey pixel, or -1.
inline int greyLevel(const uint8_t* p) {
  if (p[3] <= 240) return -1;
  const int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
  if (hi - lo > 2) return -1;
  return (p[0] + p[1] + p[2]) / 3;
}

inline bool differs(const uint8_t* p, int level) {
  return (p[3] > 240) & ((std::abs(p[0] - level) >= 4) | (std::abs(p[1] - level) >= 4) |
                         (std::abs(p[2] - level) >= 4));
}

class Detector {
 public:
  Detector(const BgraPixels& pixels, double windowHeight)
      : px_(pixels), W_(pixels.width()), H_(pixels.height()), s_(double(H_) / windowHeight) {}

  std::optional<Rect> run() {
    a_ = scan::nearestIndex(30 * s_);
    A_ = H_ - 2 * a_;
    if (A_ < 180) return std::nullopt;
    for (int64_t k = 1; k <= 24; ++k) rows_[k - 1] = a_ + (A_ * k) / 25;
    level_ = measureLevel();

    // Content columns. Counted row by row, so that the 24 sample rows are read in memory
    // order; at most 721 columns (c = W ÷ 480 keeps W ÷ c below 720 once W ≥ 960).
    const int64_t c = W_ < 960 ? 2 : W_ / 480;
    const int64_t columns = (W_ - 1) / c + 1;
    if (columns > kMaximumColumns) return std::nullopt;  // cannot happen; keeps the array safe
    std::array<uint8_t, kMaximumColumns> differing{};
    for (int64_t y : rows_)
      for (int64_t i = 0; i < columns; ++i) differing[i] += differs(px_.at(i * c, y), level_);
    int64_t firstIndex = 0;
    while (firstIndex < columns && differing[firstIndex] < 7) ++firstIndex;
    if (firstIndex == columns) return std::nullopt;
    int64_t lastIndex = columns - 1;
    while (differing[lastIndex] < 7) --lastIndex;
    first_ = firstIndex * c;
    const int64_t last = lastIndex * c;
    edgeR_ = last + c;
    if (!(last - first_ > W_ / 8)) return std::nullopt;
    t_ = std::max<int64_t>(7, scan::nearestIndex(9 * s_));

    std::optional<Guess> selected;
    int selectedCount = 0;
    for (double r : kViewerRatios) {
      Guess g;
      g.width = std::min(W_, scan::nearestIndex(r * double(A_)));
      g.height = std::min(A_, scan::nearestIndex(double(g.width) / r));
      if (!fits(g)) continue;
      ++selectedCount;
      selected = g;
    }
    if (selectedCount == 1) {
      const int64_t w = selected->width, h = selected->height;
      return Rect(double((W_ - w) / 2) / double(W_), double(a_ + (A_ - h) / 2) / double(H_),
                  double(w) / double(W_), double(h) / double(H_));
    }
    if (double(W_) / double(A_) < 0.85) return tallViewer();
    return std::nullopt;
  }

 private:
  // The grey at the viewer's left and right edges, when enough edge samples agree on one.
  int measureLevel() const {
    const int64_t inset8 = scan::truncIndex(8 * s_);
    const int64_t i = inset8 <= 2 ? 3 : std::min(inset8, W_ / 10);
    std::array<int, 48> levels;
    size_t count = 0;
    for (int64_t y : rows_) {
      for (int64_t x : {i, W_ - 1 - i}) {
        const int level = greyLevel(px_.at(x, y));
        if (level >= 0) levels[count++] = level;
      }
    }
    if (count < 38) return kDefaultLevel;
    std::sort(levels.begin(), levels.begin() + count);
    const int m = levels[count / 2];
    if (m < 12 || m > 38) return kDefaultLevel;
    const auto agreeing = std::count_if(levels.begin(), levels.begin() + count,
                                        [m](int value) { return std::abs(value - m) <= 2; });
    return agreeing >= 38 ? m : kDefaultLevel;
  }

  bool isBackgroundLike(int64_t x, int64_t y) const { return !differs(px_.at(x, y), level_); }

  // The candidate's sides meet the content columns, and when it is shorter than the
  // usable height, the bands above and below it are background.
  bool fits(const Guess& g) const {
    const int64_t w = g.width, h = g.height;
    const int64_t L = (W_ - w) / 2;
    if (!(std::abs(first_ - L) <= t_ && std::abs(edgeR_ - (L + w)) <= t_)) return false;
    if (!(h < A_ - t_)) return true;
    const int64_t top = a_ + (A_ - h) / 2;
    const int64_t p = (a_ + top) / 2;
    const int64_t q = (top + h + (H_ - a_) - 1) / 2;
    int background = 0;
    for (int64_t k = 1; k <= 10; ++k) {
      const int64_t x = L + (w * k) / 11;
      background += isBackgroundLike(x, p) && isBackgroundLike(x, q);
    }
    return background >= 8;
  }

  // A narrow viewer whose picture is not one of the clamped candidates: find the picture's
  // top and bottom from rows sampled in 15 columns, walking out from the middle.
  std::optional<Rect> tallViewer() const {
    std::array<int64_t, 15> columns;
    for (int64_t k = 1; k <= 15; ++k) columns[k - 1] = (W_ * k) / 16;
    const int64_t d = H_ < 900 ? 1 : H_ / 900;
    const int64_t n = (H_ - a_ - a_ + d - 1) / d;  // rows a, a + d, … below H − a
    auto isContentRow = [&](int64_t index) {
      const int64_t y = a_ + index * d;
      int count = 0;
      for (int64_t x : columns) count += differs(px_.at(x, y), level_);
      return count >= 6;
    };
    const int64_t R = std::max<int64_t>(2, scan::ceilIndex(4 * s_ / double(d)));
    // The last content row met before R rows in a row without content.
    auto walk = [&](int64_t from, int64_t direction) -> std::optional<int64_t> {
      std::optional<int64_t> remembered;
      int64_t gap = 0;
      for (int64_t i = from; i >= 0 && i < n; i += direction) {
        if (isContentRow(i)) {
          remembered = a_ + i * d;
          gap = 0;
        } else if (++gap >= R) {
          break;
        }
      }
      return remembered;
    };
    const auto top = walk(n / 2, -1);
    const auto bottomRow = walk(n / 2, +1);
    if (!top || !bottomRow) return std::nullopt;
    const int64_t Eb = std::min(*bottomRow + d, H_ - a_);
    const int64_t ph = Eb - *top;
    const int64_t left = first_ > t_ ? first_ : 0;
    const int64_t right = edgeR_ >= W_ - t_ ? W_ : edgeR_;
    const int64_t pw = right - left;

    const double ratio = double(pw) / double(std::max<int64_t>(1, ph));
    int matching = 0;
    for (double r : kViewerRatios) matching += std::fabs(ratio / r - 1) < 0.025;
    if (!(matching == 1 && pw > W_ / 3 && ph > A_ / 6)) return std::nullopt;
    if (!(*top - a_ > t_ && (H_ - a_) - Eb > t_ &&
          std::abs(*top + Eb - H_) <= std::max(H_ / 25, 4 * t_) &&
          std::abs(left + right - W_) <= 2 * t_))
      return std::nullopt;

    const int64_t above = *top - t_, below = Eb + t_ - 1;
    int background = 0;
    for (int64_t x : columns)
      background += isBackgroundLike(x, above) && isBackgroundLike(x, below);
    if (background < 12) return std::nullopt;
    return Rect(double(left) / double(W_), double(*top) / double(H_), double(pw) / double(W_),
                double(ph) / double(H_));
  }

  const BgraPixels& px_;
  const int64_t W_, H_;
  const double s_;
  int64_t a_ = 0, A_ = 0;
  std::array<int64_t, 24> rows_{};
  int level_ = kDefaultLevel;
  int64_t first_ = -1, edgeR_ = 0, t_ = 0;
};

}  // namespace

std::optional<Rect> guess(const PixelBuffer& buffer, double windowHeight) {
  if (buffer.width() < 320 || buffer.height() < 240) return std::nullopt;
  // Written so that NaN fails too.
  if (!(windowHeight >= 240) || !std::isfinite(windowHeight)) return std::nullopt;
  const auto pixels = BgraPixels::open(buffer);
  if (!pixels || !pixels->hasMemory()) return std::nullopt;
  return Detector(*pixels, windowHeight).run();
}

}  // namespace vorne::FinalCutPictureFraming
