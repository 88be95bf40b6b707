/*
 * Checks the parts of the encoder that are plain calculations: error texts, keyframe timing, crop
 * rounding, BGRA to I420 conversion and the slice thread count. The converter tests build on each
 * other. Exact colours of small solid pictures come first, then wide rows against two-pixel
 * columns, several bands against one, scaling against libyuv, and partial conversion against a
 * whole one. Those comparisons are byte for byte, so a single sample that is off by one fails
 * them.
 */
#include <gtest/gtest.h>
#include <libyuv/scale_argb.h>

#include "encoding/CompressionSession.h"
#include "encoding/EncoderError.h"
#include "encoding/KeyframeSchedule.h"
#include "encoding/PictureConverter.h"

using namespace vorne;

// Setup errors name the stage that failed, while frame errors carry only the code. A code of zero
// is printed too.
TEST(EncoderError, Descriptions) {
  struct Case {
    EncoderError error;
    const char* text;
  } cases[] = {
      {EncoderError::setup(EncoderStage::createEncoder, -12902),
       "无法启动 H.264 编码 · 创建编码器（-12902）"},
      {EncoderError::setup(EncoderStage::allocateBuffers, -12),
       "无法启动 H.264 编码 · 分配缓冲区（-12）"},
      {EncoderError::setup(EncoderStage::configure, -22),
       "无法启动 H.264 编码 · 设置码率和编码格式（-22）"},
      {EncoderError::setup(EncoderStage::prepare, -1094995529),
       "无法启动 H.264 编码 · 准备编码（-1094995529）"},
      {EncoderError::frame(-12911), "H.264 编码中断（-12911）"},
      {EncoderError::frame(0), "H.264 编码中断（0）"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.errorDescription(), c.text);
}

TEST(KeyframeSchedule, FirstRequestedEveryThirtyFramesAndEverySecond) {
  struct Step {
    double time;
    bool requested;
    bool expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Case> cases;
  {
    Case c{"30 fps: the first and every 30th", {}};
    // Pictures 0, 30 and 60 are due. At 30 fps the count of thirty and the one-second limit fall
    // together, so this case cannot tell which of them applied.
    for (int i = 0; i <= 60; ++i) c.steps.push_back({i / 30.0, false, i % 30 == 0});
    cases.push_back(c);
  }
  {
    Case c{"3 fps: one per second", {}};
    // Thirty pictures would take ten seconds here, so only the clock can make pictures 3 and 6
    // keyframes.
    for (int i = 0; i <= 6; ++i) c.steps.push_back({i / 3.0, false, i % 3 == 0});
    cases.push_back(c);
  }
  // The request at 0.5 restarts the second: 1.2 is only 0.7 s after it, and the next keyframe is
  // due at 1.5.
  cases.push_back({"requests count as keyframes",
                   {{0, false, true}, {0.5, true, true}, {1.2, false, false}, {1.5, false, true}}});
  // 1.4 - 0.4 is a hair below 1.0 in doubles; a second still counts as one.
  cases.push_back(
      {"exactly one second", {{0.4, false, true}, {0.9, false, false}, {1.4, false, true}}});
  for (const auto& c : cases) {
    KeyframeSchedule schedule;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(schedule.submit(c.steps[i].time, c.steps[i].requested).forceKeyframe,
                c.steps[i].expected)
          << c.name << " step " << i;
    }
  }
}

TEST(KeyframeSchedule, AnEncoderKeyframeRestartsTheCount) {
  KeyframeSchedule schedule;
  EXPECT_TRUE(schedule.submit(0, false).forceKeyframe);
  // Pictures up to 19 are already submitted when the note about picture 10 arrives, so the count
  // has to restart from the noted picture, not from the latest one.
  for (int i = 1; i < 20; ++i) schedule.submit(i / 30.0, false);
  // Picture 10 came out as a keyframe on the encoder's own account.
  schedule.noteKeyframe(10, 10 / 30.0);
  // Counted from picture 0 the next keyframe would fall on picture 30, inside this loop. Counted
  // from picture 10 it falls on 40, which is also one second later.
  for (int i = 20; i < 40; ++i) {
    EXPECT_EQ(schedule.submit(i / 30.0, false).forceKeyframe, i == 40) << i;
  }
  EXPECT_TRUE(schedule.submit(40 / 30.0, false).forceKeyframe);
}

// The edges are rounded, not the size: x from 10.4 to 30.6 becomes 10 to 31, a width of 21 where
// rounding 20.2 would give 20. A negative size extends left or up from the origin. There is no
// region when no pixel is left or a value is not finite.
TEST(CropRegion, TopLeftOriginRoundedAndClipped) {
  struct Case {
    const char* name;
    int w, h;
    Rect rect;
    std::optional<PixelRect> expected;
  } cases[] = {
      {"whole picture", 1920, 1080, Rect(0, 0, 1920, 1080), PixelRect{0, 0, 1920, 1080}},
      {"bottom band", 100, 50, Rect(0, 40, 100, 10), PixelRect{0, 40, 100, 10}},
      {"top-right corner", 100, 50, Rect(60, 0, 40, 20), PixelRect{60, 0, 40, 20}},
      {"negative size", 100, 50, Rect(100, 20, -40, -20), PixelRect{60, 0, 40, 20}},
      {"fractions round", 100, 50, Rect(10.4, 9.6, 20.2, 10.0), PixelRect{10, 10, 21, 10}},
      {"clipped", 100, 50, Rect(-10, -10, 50, 100), PixelRect{0, 0, 40, 50}},
      {"outside", 100, 50, Rect(200, 0, 10, 10), std::nullopt},
      {"empty", 100, 50, Rect(10, 10, 0, 10), std::nullopt},
      {"not finite", 100, 50, Rect(0, 0, NAN, 10), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cropRegion(c.w, c.h, c.rect), c.expected) << c.name;
}

// Luma runs from 16 to 235 and chroma from 16 to 240. Red gives 16 + 219 × 0.2126 = 62.6, so 63,
// and the highest V, 240. In a solid colour, averaging chroma over neighbouring pixels changes
// nothing, so each plane has one expected value.
TEST(PictureConverter, Bt709LimitedRangeValues) {
  struct Case {
    uint8_t r, g, b;
    int y, u, v;
  } cases[] = {
      {0, 0, 0, 16, 128, 128},  {255, 255, 255, 235, 128, 128}, {255, 0, 0, 63, 102, 240},
      {0, 255, 0, 173, 42, 26}, {0, 0, 255, 32, 240, 118},      {128, 128, 128, 126, 128, 128},
  };
  for (const auto& c : cases) {
    // 3 × 3 so that the odd last row and column are covered too.
    std::vector<uint8_t> bgra(3 * 3 * 4);
    for (int i = 0; i < 9; ++i) {
      bgra[4 * i] = c.b, bgra[4 * i + 1] = c.g, bgra[4 * i + 2] = c.r, bgra[4 * i + 3] = 255;
    }
    uint8_t y[9], u[4], v[4];
    PlanarPicture out;
    out.planes[0] = y, out.planes[1] = u, out.planes[2] = v;
    out.strides[0] = 3, out.strides[1] = 2, out.strides[2] = 2;
    out.width = out.height = 3;
    PictureConverter::convertBGRAToI420(bgra.data(), 12, 3, 3, out);
    for (int i = 0; i < 9; ++i)
      EXPECT_EQ(y[i], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(u[i], c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      EXPECT_EQ(v[i], c.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
  }
}

TEST(PictureConverter, WideRowsConvertLikeTheirColumnsOneByOne) {
  // Wide rows take a vector path, two-pixel columns the plain one: every column of a wide
  // picture must come out as it does on its own. Random bytes, alpha included, which must
  // not count; widths around the vector's sixteen pixels, odd ones and an odd height.
  for (const int width : {16, 17, 31, 32, 33, 50, 67}) {
    const int height = 5, cw = (width + 1) / 2, ch = (height + 1) / 2;
    // Four extra random bytes end each row, which exposes code that takes rows to be tightly
    // packed or lets a pixel past an odd width count.
    const std::size_t stride = std::size_t(width) * 4 + 4;
    std::vector<uint8_t> bgra(stride * height);
    uint32_t seed = 12345u + uint32_t(width);
    for (auto& byte : bgra) byte = uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    std::vector<uint8_t> y(std::size_t(width) * height), u(std::size_t(cw) * ch), v(u.size());
    PlanarPicture out;
    out.planes[0] = y.data(), out.planes[1] = u.data(), out.planes[2] = v.data();
    out.strides[0] = width, out.strides[1] = out.strides[2] = cw;
    out.width = width, out.height = height;
    PictureConverter::convertBGRAToI420(bgra.data(), stride, width, height, out);
    // Steps of two keep each column on its own chroma sample: luma columns 4 and 5 share U and V
    // at x / 2 = 2. An odd width ends in a column of one pixel, as at x = 16 for width 17.
    for (int x = 0; x < width; x += 2) {
      const int w = std::min(2, width - x);
      uint8_t cy[2 * 5] = {}, cu[3] = {}, cv[3] = {};
      PlanarPicture column;
      column.planes[0] = cy, column.planes[1] = cu, column.planes[2] = cv;
      column.strides[0] = 2, column.strides[1] = column.strides[2] = 1;
      column.width = w, column.height = height;
      PictureConverter::convertBGRAToI420(bgra.data() + std::size_t(x) * 4, stride, w, height,
                                          column);
      for (int row = 0; row < height; ++row) {
        for (int i = 0; i < w; ++i) {
          EXPECT_EQ(y[std::size_t(row) * width + x + i], cy[row * 2 + i])
              << "width " << width << " luma " << x + i << "," << row;
        }
      }
      for (int row = 0; row < ch; ++row) {
        EXPECT_EQ(u[std::size_t(row) * cw + x / 2], cu[row]) << "width " << width << " cb " << x;
        EXPECT_EQ(v[std::size_t(row) * cw + x / 2], cv[row]) << "width " << width << " cr " << x;
      }
    }
  }
}

TEST(PictureConverter, BandsGiveTheSamePicture) {
  // Scaled and unscaled, odd and even heights: every band count converts like one band.
  struct Case {
    int sourceWidth, sourceHeight, width, height;
  } cases[] = {{64, 48, 64, 48}, {64, 47, 64, 47}, {96, 70, 64, 46}, {50, 30, 64, 40}};
  for (const auto& c : cases) {
    std::vector<uint8_t> bgra(std::size_t(c.sourceWidth) * c.sourceHeight * 4);
    // The i / 97 term makes rows differ. Without it the bytes repeat every 256, exactly one row of
    // a 64-pixel-wide source, and a band that read the wrong row would go unnoticed.
    for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = uint8_t(i * 37 + i / 97);
    // Converts into one zeroed buffer with Y, U and V back to back, so that a single comparison
    // covers all planes and a row that no band wrote stays zero.
    auto run = [&](int bands) {
      const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
      std::vector<uint8_t> planes(std::size_t(c.width) * c.height + 2 * std::size_t(cw) * ch);
      PlanarPicture out;
      out.planes[0] = planes.data();
      out.planes[1] = out.planes[0] + c.width * c.height;
      out.planes[2] = out.planes[1] + cw * ch;
      out.strides[0] = c.width, out.strides[1] = cw, out.strides[2] = cw;
      out.width = c.width, out.height = c.height;
      PictureConverter converter(c.width, c.height, bands);
      converter.convert(bgra.data(), std::size_t(c.sourceWidth) * 4,
                        PixelRect{0, 0, c.sourceWidth, c.sourceHeight}, out);
      return planes;
    };
    const auto one = run(1);
    for (int bands : {2, 3, 4}) {
      EXPECT_EQ(run(bands), one) << c.sourceWidth << "x" << c.sourceHeight << " bands " << bands;
    }
  }
}

TEST(PictureConverter, ScalesEachAxisToTheOutput) {
  // Left half red, right half blue, 40 × 10, cropped to its middle 20 × 10 and stretched
  // to 16 × 16: the output is still half red, half blue.
  std::vector<uint8_t> bgra(40 * 10 * 4 + 3);  // unaligned rows
  const std::size_t rowBytes = 40 * 4;
  uint8_t* base = bgra.data() + 3;
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 40; ++x) {
      uint8_t* p = base + y * rowBytes + 4 * x;
      p[0] = x < 20 ? 0 : 255, p[1] = 0, p[2] = x < 20 ? 255 : 0, p[3] = 255;
    }
  }
  std::vector<uint8_t> y(16 * 16), u(64), v(64);
  PlanarPicture out;
  out.planes[0] = y.data(), out.planes[1] = u.data(), out.planes[2] = v.data();
  out.strides[0] = 16, out.strides[1] = 8, out.strides[2] = 8;
  out.width = out.height = 16;
  PictureConverter converter(16, 16);
  // The crop takes source columns 10 to 29, with the colour edge at 20 in its middle; twenty
  // columns from x = 0 would be all red. Width shrinks from 20 to 16 while height grows from 10 to
  // 16, so each axis needs its own scale.
  converter.convert(base, rowBytes, PixelRect{10, 0, 20, 10}, out);
  // The box filter may round a step off the pure colours.
  EXPECT_NEAR(y[16 * 8 + 2], 63, 1);   // red
  EXPECT_NEAR(y[16 * 8 + 13], 32, 1);  // blue
  EXPECT_NEAR(v[8 * 4 + 1], 240, 1);
  EXPECT_NEAR(u[8 * 4 + 6], 240, 1);
  EXPECT_NEAR(y[16 * 8 + 7], 63, 1);  // the edge stays in the middle
  EXPECT_NEAR(y[16 * 8 + 8], 32, 1);
}

namespace {

// Owns an I420 picture in one block, with out pointing into it. The out of a copy would still
// point at the original's bytes. chromaWidth must stay declared before bytes, whose size is
// computed from it during construction.
struct Planes {
  Planes(int width, int height)
      : chromaWidth((width + 1) / 2),
        bytes(std::size_t(width) * height + 2 * std::size_t(chromaWidth) * ((height + 1) / 2)) {
    out.planes[0] = bytes.data();
    // For 64 × 45 the planes start at 0, 2880 and 2880 + 32 × 23 = 3616.
    out.planes[1] = out.planes[0] + std::size_t(width) * height;
    out.planes[2] = out.planes[1] + std::size_t(chromaWidth) * ((height + 1) / 2);
    out.strides[0] = width, out.strides[1] = chromaWidth, out.strides[2] = chromaWidth;
    out.width = width, out.height = height;
  }
  int chromaWidth;
  std::vector<uint8_t> bytes;
  PlanarPicture out;
};

// Fills a tightly packed picture with pseudo-random bytes, alpha included. Unsigned arithmetic
// wraps modulo 2^32, so the same size and seed give the same bytes on every run.
std::vector<uint8_t> patterned(int width, int height, uint32_t seed) {
  std::vector<uint8_t> bgra(std::size_t(width) * height * 4);
  uint32_t state = seed;
  for (auto& byte : bgra) {
    state = state * 1664525u + 1013904223u;
    byte = uint8_t(state >> 24);
  }
  return bgra;
}

}  // namespace

TEST(PictureConverter, ScaledStripesMatchAWholePictureScale) {
  // Reduce (box and bilinear), enlarge and an odd output height: the rows scaled a stripe
  // at a time in every band equal libyuv's scale of the whole picture.
  struct Case {
    int sourceWidth, sourceHeight, width, height;
  } cases[] = {{192, 108, 128, 72}, {256, 144, 192, 108}, {96, 54, 192, 108}, {120, 90, 64, 45}};
  for (const auto& c : cases) {
    const auto source = patterned(c.sourceWidth, c.sourceHeight, 7);
    std::vector<uint8_t> scaled(std::size_t(c.width) * c.height * 4);
    // The reference takes two passes: libyuv scales the whole picture, then the result is
    // converted unscaled. The filter here has to agree with the converter's, as another one would
    // give other bytes.
    libyuv::ARGBScale(source.data(), c.sourceWidth * 4, c.sourceWidth, c.sourceHeight,
                      scaled.data(), c.width * 4, c.width, c.height, libyuv::kFilterBox);
    Planes expected(c.width, c.height);
    PictureConverter::convertBGRAToI420(scaled.data(), std::size_t(c.width) * 4, c.width, c.height,
                                        expected.out);
    for (int bands : {1, 3}) {
      Planes actual(c.width, c.height);
      PictureConverter converter(c.width, c.height, bands);
      converter.convert(source.data(), std::size_t(c.sourceWidth) * 4,
                        PixelRect{0, 0, c.sourceWidth, c.sourceHeight}, actual.out);
      EXPECT_EQ(actual.bytes, expected.bytes) << c.sourceWidth << "x" << c.sourceHeight << " to "
                                              << c.width << "x" << c.height << " bands " << bands;
    }
  }
}

TEST(PictureConverter, ConvertingOnlyTheRowsThatChangedGivesTheWholeConversion) {
  // A picture converted once, then changed in a few rows: converting only the output rows
  // those rows reach leaves the same planes as converting the changed picture whole.
  struct Case {
    const char* name;
    int sourceWidth, sourceHeight;
    PixelRect region;
    int width, height;
    // Half-open, and counted from the top of the source rather than of the region. In "unscaled
    // crop" rows 5 to 19 meet a region that starts at row 7, so its rows 0 to 12 change.
    int first, end;  // changed rows of the source
  } cases[] = {
      {"unscaled", 192, 108, {0, 0, 192, 108}, 192, 108, 61, 70},
      {"unscaled crop", 200, 120, {4, 7, 192, 108}, 192, 108, 5, 20},
      {"reduced", 192, 108, {0, 0, 192, 108}, 128, 72, 89, 99},
      {"reduced by two", 256, 144, {0, 0, 256, 144}, 128, 72, 33, 34},
      {"reduced crop", 300, 200, {10, 30, 256, 144}, 192, 108, 100, 140},
      {"enlarged", 64, 36, {0, 0, 64, 36}, 192, 108, 17, 19},
      {"odd output", 120, 90, {0, 0, 120, 90}, 64, 45, 80, 90},
      {"last row", 192, 108, {0, 0, 192, 108}, 128, 72, 107, 108},
      {"outside the crop", 200, 120, {0, 0, 200, 100}, 128, 64, 100, 120},
  };
  for (const auto& c : cases) {
    for (int bands : {1, 4}) {
      const std::size_t stride = std::size_t(c.sourceWidth) * 4;
      auto before = patterned(c.sourceWidth, c.sourceHeight, 1);
      auto after = before;
      const auto fresh = patterned(c.sourceWidth, c.sourceHeight, 2);
      std::copy(fresh.begin() + std::ptrdiff_t(c.first * stride),
                fresh.begin() + std::ptrdiff_t(c.end * stride),
                after.begin() + std::ptrdiff_t(c.first * stride));
      PictureConverter converter(c.width, c.height, bands);
      Planes kept(c.width, c.height), whole(c.width, c.height);
      // The planes must hold the old picture first, because the partial call below writes only the
      // rows it is given. In "reduced", source rows 89 to 98 shrink by 1.5 and so touch at least
      // output rows 59 to 65.
      converter.convert(before.data(), stride, c.region, kept.out);
      // Without a range nothing is converted, and the kept planes must already be right, as when
      // the changed rows lie below the region.
      if (auto rows = converter.outputRowsFor(c.region, c.first, c.end)) {
        converter.convert(after.data(), stride, c.region, kept.out, rows->first, rows->end);
      }
      converter.convert(after.data(), stride, c.region, whole.out);
      EXPECT_EQ(kept.bytes, whole.bytes) << c.name << " bands " << bands;
    }
  }
}

// Cores and height both limit the count: 1080 rows stay at 4 threads from 8 cores to 64, while 4
// cores give 2. A core count of 0, which the standard library reports when it cannot tell, gives
// 1.
TEST(EncoderThreads, SliceThreadsByCoresAndHeight) {
  // Never 0, which libx264 would read as "choose for yourself" (frame threads).
  struct Case {
    unsigned cores;
    int height, threads;
  } cases[] = {{16, 1080, 4}, {16, 720, 3}, {64, 1080, 4}, {64, 2160, 6}, {8, 1080, 4},
               {4, 1080, 2},  {2, 1080, 1}, {1, 720, 1},   {0, 1080, 1},  {16, 16, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(defaultEncoderThreads(c.cores, c.height), c.threads) << c.cores << " " << c.height;
  }
}
