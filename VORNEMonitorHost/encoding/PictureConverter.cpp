#include "encoding/PictureConverter.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <libyuv/scale_argb.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vorne {
namespace {

// BT.709 limited range in Q15: Y = 16 + 219/255 (Kr R + Kg G + Kb B), Cb and Cr scaled by
// 224/255. Chroma sums four pixels, hence two more bits of shift. Neither libyuv (BT.601
// only for RGB input) nor libswscale (three times slower here) offers a fast BT.709 path,
// so the rows are plain loops that the compiler vectorises.
constexpr int kYR = 5983, kYG = 20127, kYB = 2032;
constexpr int kUR = -3298, kUG = -11094, kUB = 14392;
constexpr int kVR = 14392, kVG = -13073, kVB = -1319;

// Rows need not be 4-byte aligned, so pixels are loaded through memcpy.
inline uint32_t pixelAt(const uint8_t* row, int x) {
  uint32_t p;
  std::memcpy(&p, row + std::size_t(x) * 4, 4);
  return p;  // B, G, R, A in memory: 0xAARRGGBB on little-endian machines
}

[[gnu::always_inline]] inline void lumaRowBody(const uint8_t* __restrict pixels,
                                               uint8_t* __restrict luma, int width) {
  for (int x = 0; x < width; ++x) {
    const uint32_t p = pixelAt(pixels, x);
    const uint32_t b = p & 0xff, g = (p >> 8) & 0xff, r = (p >> 16) & 0xff;
    luma[x] = uint8_t((kYR * r + kYG * g + kYB * b + (16u << 15) + (1u << 14)) >> 15);
  }
}

[[gnu::always_inline]] inline void chromaRowBody(const uint8_t* __restrict row0,
                                                 const uint8_t* __restrict row1,
                                                 uint8_t* __restrict cb, uint8_t* __restrict cr,
                                                 int pairs) {
  for (int x = 0; x < pairs; ++x) {
    const uint32_t p0 = pixelAt(row0, 2 * x), p1 = pixelAt(row0, 2 * x + 1);
    const uint32_t p2 = pixelAt(row1, 2 * x), p3 = pixelAt(row1, 2 * x + 1);
    const int b = int((p0 & 0xff) + (p1 & 0xff) + (p2 & 0xff) + (p3 & 0xff));
    const int g =
        int(((p0 >> 8) & 0xff) + ((p1 >> 8) & 0xff) + ((p2 >> 8) & 0xff) + ((p3 >> 8) & 0xff));
    const int r =
        int(((p0 >> 16) & 0xff) + ((p1 >> 16) & 0xff) + ((p2 >> 16) & 0xff) + ((p3 >> 16) & 0xff));
    cb[x] = uint8_t((kUR * r + kUG * g + kUB * b + (128 << 17) + (1 << 16)) >> 17);
    cr[x] = uint8_t((kVR * r + kVG * g + kVB * b + (128 << 17) + (1 << 16)) >> 17);
  }
}

// Two source rows to their two luma rows (luma1 may be null: an odd last row) and their
// chroma row; returns how many leading pixels it converted (an even number), the caller
// converts the rest. The next pair starts `ahead` bytes after each row.
using RowPair = int (*)(const uint8_t*, const uint8_t*, std::size_t, uint8_t*, uint8_t*, uint8_t*,
                        uint8_t*, int);

int rowPairGeneric(const uint8_t*, const uint8_t*, std::size_t, uint8_t*, uint8_t*, uint8_t*,
                   uint8_t*, int) {
  return 0;
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same sums as the scalar rows, sixteen pixels at a time, so the result is identical:
// bytes widened to 16 bits, multiplied by (B, G, R, 0) coefficient pairs into 32 bits and
// added up. Each source row is read once for its luma and the chroma both. Plain dispatch
// rather than target_clones: ifunc resolvers run before the sanitizer runtimes start.
[[gnu::target("avx2")]] inline __m256i weighted(__m256i pixels, __m256i coefficients) {
  const __m256i zero = _mm256_setzero_si256();
  // Per 128-bit lane: the sums for pixels 0-3 (lane 0) and 4-7 (lane 1) in order.
  return _mm256_hadd_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi8(pixels, zero), coefficients),
                           _mm256_madd_epi16(_mm256_unpackhi_epi8(pixels, zero), coefficients));
}

[[gnu::target("avx2")]] inline void storeLuma16(__m256i first8, __m256i next8, uint8_t* out) {
  const __m256i offset = _mm256_set1_epi32((16 << 15) + (1 << 14));
  const __m256i a = _mm256_srli_epi32(_mm256_add_epi32(first8, offset), 15);
  const __m256i b = _mm256_srli_epi32(_mm256_add_epi32(next8, offset), 15);
  // 0-3, 8-11 | 4-7, 12-15 as 16 bits, put back in order.
  const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(out),
      _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
}

[[gnu::target("avx2")]] inline __m256i load(const uint8_t* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// Two rows added as 16-bit pixels, then weighted like a single row.
[[gnu::target("avx2")]] inline __m256i columnSums(__m256i top, __m256i bottom,
                                                  __m256i coefficients) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i low =
      _mm256_add_epi16(_mm256_unpacklo_epi8(top, zero), _mm256_unpacklo_epi8(bottom, zero));
  const __m256i high =
      _mm256_add_epi16(_mm256_unpackhi_epi8(top, zero), _mm256_unpackhi_epi8(bottom, zero));
  return _mm256_hadd_epi32(_mm256_madd_epi16(low, coefficients),
                           _mm256_madd_epi16(high, coefficients));
}

// Eight chroma values from the column sums of sixteen pixels (two rows added).
[[gnu::target("avx2")]] inline void storeChroma8(__m256i columns, __m256i columnsNext,
                                                 uint8_t* out) {
  const __m256i offset = _mm256_set1_epi32((128 << 17) + (1 << 16));
  // Pairs 0, 1, 4, 5 | 2, 3, 6, 7; 64-bit units reordered to 0-7.
  const __m256i pairs = _mm256_permute4x64_epi64(_mm256_hadd_epi32(columns, columnsNext), 0xD8);
  const __m256i values = _mm256_srai_epi32(_mm256_add_epi32(pairs, offset), 17);
  const __m256i words = _mm256_packs_epi32(values, values);
  const __m256i bytes = _mm256_packus_epi16(words, words);
  _mm_storel_epi64(
      reinterpret_cast<__m128i*>(out),
      _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1)));
}

[[gnu::target("avx2")]] int rowPairAvx2(const uint8_t* row0, const uint8_t* row1, std::size_t ahead,
                                        uint8_t* luma0, uint8_t* luma1, uint8_t* cb, uint8_t* cr,
                                        int width) {
  const __m256i yWeights =
      _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
  const __m256i uWeights =
      _mm256_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
  const __m256i vWeights =
      _mm256_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const __m256i a0 = load(row0 + std::size_t(x) * 4), b0 = load(row0 + std::size_t(x) * 4 + 32);
    const __m256i a1 = load(row1 + std::size_t(x) * 4), b1 = load(row1 + std::size_t(x) * 4 + 32);
    // The X server has just written the picture, so it is rarely in this core's cache; asking
    // for the next pair's line now halves the conversion's time (measured). A prefetch past
    // the last row is harmless, hence an address rather than a pointer.
    const std::uintptr_t next0 =
        reinterpret_cast<std::uintptr_t>(row0) + ahead + std::size_t(x) * 4;
    const std::uintptr_t next1 =
        reinterpret_cast<std::uintptr_t>(row1) + ahead + std::size_t(x) * 4;
    _mm_prefetch(reinterpret_cast<const char*>(next0), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(next1), _MM_HINT_T0);
    storeLuma16(weighted(a0, yWeights), weighted(b0, yWeights), luma0 + x);
    if (luma1) storeLuma16(weighted(a1, yWeights), weighted(b1, yWeights), luma1 + x);
    storeChroma8(columnSums(a0, a1, uWeights), columnSums(b0, b1, uWeights), cb + x / 2);
    storeChroma8(columnSums(a0, a1, vWeights), columnSums(b0, b1, vWeights), cr + x / 2);
  }
  return x;
}
#endif

const RowPair& rowPair() {
  static const RowPair chosen = [] {
    RowPair pair = rowPairGeneric;
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) pair = rowPairAvx2;
#endif
    return pair;
  }();
  return chosen;
}

// Rows [firstRow, endRow) of the output; firstRow is even. `from` points at source row
// firstRow, which may be a scratch stripe holding just these rows.
void convertRows(const uint8_t* from, std::size_t bytesPerRow, int width, int height, int firstRow,
                 int endRow, const PlanarPicture& out) {
  const RowPair fast = rowPair();
  const int pairs = width / 2;
  auto source = [&](int y) { return from + std::size_t(y - firstRow) * bytesPerRow; };
  for (int y = firstRow; y < endRow; y += 2) {
    const int y1 = std::min(y + 1, height - 1);  // an odd last row pairs with itself
    const uint8_t* row0 = source(y);
    const uint8_t* row1 = source(y1);
    uint8_t* luma0 = out.planes[0] + std::size_t(y) * out.strides[0];
    uint8_t* luma1 = y1 != y ? out.planes[0] + std::size_t(y1) * out.strides[0] : nullptr;
    uint8_t* cb = out.planes[1] + std::size_t(y / 2) * out.strides[1];
    uint8_t* cr = out.planes[2] + std::size_t(y / 2) * out.strides[2];
    const int done = fast(row0, row1, 2 * bytesPerRow, luma0, luma1, cb, cr, width);
    const std::size_t skip = std::size_t(done) * 4;
    lumaRowBody(row0 + skip, luma0 + done, width - done);
    if (luma1) lumaRowBody(row1 + skip, luma1 + done, width - done);
    chromaRowBody(row0 + skip, row1 + skip, cb + done / 2, cr + done / 2, pairs - done / 2);
    if (width % 2) {
      // The odd last column pairs with itself.
      uint8_t last[16];
      std::memcpy(last, row0 + std::size_t(width - 1) * 4, 4);
      std::memcpy(last + 4, row0 + std::size_t(width - 1) * 4, 4);
      std::memcpy(last + 8, row1 + std::size_t(width - 1) * 4, 4);
      std::memcpy(last + 12, row1 + std::size_t(width - 1) * 4, 4);
      chromaRowBody(last, last + 8, cb + pairs, cr + pairs, 1);
    }
  }
}

// Output rows scaled per call: small enough to stay in cache, large enough that libyuv's
// per-call set-up does not count. Even, so that chroma pairs never straddle two stripes.
constexpr int kStripeRows = 16;

}  // namespace

std::optional<PixelRect> cropRegion(int imageWidth, int imageHeight, const Rect& rect) {
  if (imageWidth < 1 || imageHeight < 1) return std::nullopt;
  const Rect r = rect.standardized();
  if (!std::isfinite(r.minX()) || !std::isfinite(r.minY()) || !std::isfinite(r.maxX()) ||
      !std::isfinite(r.maxY())) {
    return std::nullopt;
  }
  auto whole = [](double value, int limit) {
    return static_cast<int>(std::clamp(std::round(value), 0.0, double(limit)));
  };
  const int left = whole(r.minX(), imageWidth);
  const int right = whole(r.maxX(), imageWidth);
  const int top = whole(r.minY(), imageHeight);
  const int bottom = whole(r.maxY(), imageHeight);
  if (right <= left || bottom <= top) return std::nullopt;
  return PixelRect{left, top, right - left, bottom - top};
}

int defaultConversionBands(unsigned cores) { return std::clamp(int(cores / 4), 1, 4); }

// Helper threads that each convert one band of the picture in hand.
struct PictureConverter::Helpers {
  explicit Helpers(int count) {
    for (int band = 1; band <= count; ++band) threads.emplace_back([this, band] { loop(band); });
  }
  ~Helpers() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    wake.notify_all();
    for (auto& thread : threads) thread.join();
  }

  // Band 0 runs on the caller; returns when every band is done.
  void run(const std::function<void(int)>& work) {
    {
      std::lock_guard lock(mutex);
      job = &work;
      pending = int(threads.size());
      ++generation;
    }
    wake.notify_all();
    work(0);
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return pending == 0; });
    job = nullptr;
  }

  void loop(int band) {
    uint64_t seen = 0;
    for (;;) {
      const std::function<void(int)>* work = nullptr;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stop || generation != seen; });
        if (stop) return;
        seen = generation;
        work = job;
      }
      (*work)(band);
      std::lock_guard lock(mutex);
      if (--pending == 0) finished.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable finished;
  const std::function<void(int)>* job = nullptr;
  uint64_t generation = 0;
  int pending = 0;
  bool stop = false;
  std::vector<std::thread> threads;
};

PictureConverter::PictureConverter(int width, int height, int bands)
    : width_(width), height_(height), bands_(std::clamp(bands, 1, std::max(1, height / 16))) {
  if (bands_ > 1) {
    try {
      helpers_ = std::make_unique<Helpers>(bands_ - 1);
    } catch (const std::system_error&) {
      bands_ = 1;  // no threads to be had: convert on the caller alone
    }
  }
}

PictureConverter::~PictureConverter() = default;

void PictureConverter::forEachBand(int first, int end,
                                   const std::function<void(int, int, int)>& work) {
  const int rows = end - first;
  auto start = [&](int band) { return first + ((rows * band / bands_) & ~1); };
  // A few rows are not worth waking the helpers for.
  if (!helpers_ || rows < 16 * bands_) {
    work(0, first, end);
    return;
  }
  helpers_->run([&](int band) {
    const int bandEnd = band + 1 == bands_ ? end : start(band + 1);
    if (start(band) < bandEnd) work(band, start(band), bandEnd);
  });
}

std::optional<PictureConverter::Rows> PictureConverter::outputRowsFor(const PixelRect& region,
                                                                      int first, int end) const {
  first = std::max(first, region.y);
  end = std::min(end, region.y + region.height);
  if (first >= end) return std::nullopt;
  int outFirst = 0, outEnd = 0;
  if (region.height == height_) {
    outFirst = first - region.y;
    outEnd = end - region.y;
  } else {
    // Every output row reads at most the two source rows around its centre, or a box of
    // rows when reducing; one source row and two output rows either side cover both.
    const double scale = double(height_) / region.height;
    outFirst = int(std::floor((first - 1 - region.y) * scale)) - 2;
    outEnd = int(std::ceil((end + 1 - region.y) * scale)) + 2;
  }
  outFirst = std::max(0, outFirst) & ~1;
  outEnd = std::min(height_, outEnd + (outEnd & 1));
  if (outFirst >= outEnd) return std::nullopt;
  return Rows{outFirst, outEnd};
}

void PictureConverter::convert(const uint8_t* bgra, std::size_t bytesPerRow,
                               const PixelRect& region, const PlanarPicture& out, int firstRow,
                               int endRow) {
  const int first = std::max(0, firstRow) & ~1;
  const int end = std::min(height_, endRow);
  if (first >= end) return;
  const uint8_t* origin = bgra + std::size_t(region.y) * bytesPerRow + std::size_t(region.x) * 4;
  if (region.width == width_ && region.height == height_) {
    forEachBand(first, end, [&](int, int from, int to) {
      convertRows(origin + std::size_t(from) * bytesPerRow, bytesPerRow, width_, height_, from, to,
                  out);
    });
    return;
  }
  const std::size_t stripeRow = std::size_t(width_) * 4;
  stripes_.resize(std::size_t(bands_));
  for (auto& stripe : stripes_) stripe.resize(stripeRow * kStripeRows);
  forEachBand(first, end, [&](int band, int from, int to) {
    uint8_t* stripe = stripes_[std::size_t(band)].data();
    for (int y = from; y < to; y += kStripeRows) {
      const int rows = std::min(kStripeRows, to - y);
      // libyuv writes a clip at its offset from the destination's first row, so the
      // destination starts y rows before the stripe; only the stripe's rows are written.
      auto* destination = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(stripe) -
                                                     std::size_t(y) * stripeRow);
      // Box filtering keeps thin lines and text readable when reducing; libyuv falls back
      // to bilinear when enlarging.
      libyuv::ARGBScaleClip(origin, static_cast<int>(bytesPerRow), region.width, region.height,
                            destination, static_cast<int>(stripeRow), width_, height_, 0, y, width_,
                            rows, libyuv::kFilterBox);
      convertRows(stripe, stripeRow, width_, height_, y, y + rows, out);
    }
  });
}

void PictureConverter::convertBGRAToI420(const uint8_t* bgra, std::size_t bytesPerRow, int width,
                                         int height, const PlanarPicture& out) {
  convertRows(bgra, bytesPerRow, width, height, 0, height, out);
}

}  // namespace vorne
