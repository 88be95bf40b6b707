#include "capture/FrameComposition.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/CaptureLayout.h"

namespace vorne {
namespace {

// Edges that sit on a pixel boundary up to rounding noise (0.1 × 1000 = 100.00000000000001)
// count as on it, so they are not pushed a whole pixel inwards.
constexpr double kEdgeTolerance = 1e-9;

int ceilEdge(double value) { return static_cast<int>(std::ceil(value - kEdgeTolerance)); }
int floorEdge(double value) { return static_cast<int>(std::floor(value + kEdgeTolerance)); }

}  // namespace

std::optional<PixelRect> cropPixelRect(const Rect& crop, int imageWidth, int imageHeight) {
  const double w = imageWidth, h = imageHeight;
  const double values[] = {crop.minX() * w, crop.maxX() * w, crop.minY() * h, crop.maxY() * h};
  // The limit comes before the casts, since converting a double that does not fit an int is
  // undefined. Edges within ±1e9 differ by at most 2e9, which still fits 32 bits.
  for (double v : values)
    if (!std::isfinite(v) || std::fabs(v) > 1e9) return std::nullopt;
  // At width 1000, a crop from 0.1004 to 0.9 gives edges 100.4 and 900, so left is 101 and the
  // width 799.
  const int left = ceilEdge(values[0]);
  const int right = floorEdge(values[1]);
  const int top = ceilEdge(values[2]);
  const int bottom = floorEdge(values[3]);
  if (right - left <= 0 || bottom - top <= 0) return std::nullopt;
  return PixelRect{left, top, right - left, bottom - top};
}

PixelSize encoderSize(StreamQuality quality, int rectWidth, int rectHeight) {
  const PixelSize box = boundingBox(quality);
  return fittedSize(box.width, box.height, rectWidth, rectHeight);
}

PixelSize encoderBufferSize(PixelSize fitted, Size source, StreamQuality quality) {
  // Even sides: an odd source's last pixel is not worth a scale.
  if (fitted.width + 1 >= source.width && fitted.height + 1 >= source.height) return fitted;
  const PixelSize encoded = encoderSize(quality, fitted.width, fitted.height);
  PixelSize wanted = encoded;
  if (!shrinksAtMostByHalf(source.width, wanted.width) ||
      !shrinksAtMostByHalf(source.height, wanted.height)) {
    wanted = fittedSize(std::ceil(source.width / 2), std::ceil(source.height / 2), source.width,
                        source.height);
  }
  // The encoder must keep its size: a stream does not change size for this.
  if (wanted.width > fitted.width || wanted.height > fitted.height ||
      encoderSize(quality, wanted.width, wanted.height) != encoded)
    return fitted;
  return wanted;
}

namespace TestPattern {

const Color kBarColors[8] = {
    {255, 255, 255}, {255, 217, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
};

// 1760 is 1920 - 160, so from time zero on the block stays inside the row; at now = 5, 2100 wraps
// to 340.
double blockLeft(double now) { return std::fmod(now * 420.0, 1760.0); }

namespace {

// One row of bars and the black row; every bar row is the same.
struct Rows {
  std::vector<uint8_t> bars;
  std::vector<uint8_t> black;
};

const Rows& rows() {
  static const Rows built = [] {
    Rows r;
    r.bars.resize(kWidth * 4);
    r.black.resize(kWidth * 4);
    for (int x = 0; x < kWidth; ++x) {
      const Color c = kBarColors[x / kBarWidth];
      uint8_t* p = &r.bars[x * 4];
      p[0] = c.blue, p[1] = c.green, p[2] = c.red, p[3] = 255;
      uint8_t* q = &r.black[x * 4];
      q[0] = q[1] = q[2] = 0, q[3] = 255;
    }
    return r;
  }();
  return built;
}

}  // namespace

void updateBlock(PixelBuffer& buffer, double now) {
  if (buffer.width() != kWidth || buffer.height() != kHeight) return;
  const Rows& r = rows();
  uint8_t* bytes = buffer.mutableBytes();
  const std::size_t stride = buffer.bytesPerRow();
  const int left = static_cast<int>(std::floor(blockLeft(now)));
  // Counted from the top: 1080 - 95 - 95 = 890. Rows 890 to 984 lie below the bars, so black is
  // their background.
  const int top = kHeight - kBlockBottom - kBlockHeight;
  const int right = std::min(kWidth, left + kBlockWidth);
  for (int y = top; y < top + kBlockHeight; ++y) {
    uint8_t* row = bytes + y * stride;
    // Clearing the whole row first removes the block's earlier position.
    std::memcpy(row, r.black.data(), kWidth * 4);
    std::memset(row + left * 4, 255, std::size_t(right - left) * 4);
  }
}

void render(PixelBuffer& buffer, double now) {
  if (buffer.width() != kWidth || buffer.height() != kHeight) return;
  const Rows& r = rows();
  uint8_t* bytes = buffer.mutableBytes();
  const std::size_t stride = buffer.bytesPerRow();
  // Bars stand on y = 290 from the bottom: the top 790 rows.
  for (int y = 0; y < kHeight; ++y)
    std::memcpy(bytes + y * stride, y < kBarHeight ? r.bars.data() : r.black.data(), kWidth * 4);
  updateBlock(buffer, now);
}

}  // namespace TestPattern
}  // namespace vorne
