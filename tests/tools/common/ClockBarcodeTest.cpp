#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "DemoPicture.h"
#include "common/ClockBarcode.h"

using namespace vorne;

namespace {

struct Plane {
  int width = 0, height = 0;
  std::vector<uint8_t> luma;
  uint8_t& at(int x, int y) { return luma[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

// The demo picture with its stamp, as the limited-range BT.709 luma an encoder makes.
Plane stampedDemoPicture(int width, int height, uint64_t stamp) {
  std::vector<uint8_t> bgra(std::size_t(width) * std::size_t(height) * 4);
  demo::drawPicture(bgra.data(), std::size_t(width) * 4, 0, 0, width, height, 77, stamp);
  Plane plane{width, height, std::vector<uint8_t>(std::size_t(width) * std::size_t(height))};
  for (std::size_t i = 0; i < plane.luma.size(); ++i) {
    const double y = 0.0722 * bgra[4 * i] + 0.7152 * bgra[4 * i + 1] + 0.2126 * bgra[4 * i + 2];
    plane.luma[i] = uint8_t(std::lround(16 + y * 219 / 255));
  }
  return plane;
}

// Bilinear scaling, as swscale does on the host.
Plane scaled(const Plane& in, int width, int height) {
  Plane out{width, height, std::vector<uint8_t>(std::size_t(width) * std::size_t(height))};
  for (int y = 0; y < height; ++y) {
    const double sy = std::max(0.0, (y + 0.5) * in.height / height - 0.5);
    const int y0 = std::min(int(sy), in.height - 1), y1 = std::min(y0 + 1, in.height - 1);
    for (int x = 0; x < width; ++x) {
      const double sx = std::max(0.0, (x + 0.5) * in.width / width - 0.5);
      const int x0 = std::min(int(sx), in.width - 1), x1 = std::min(x0 + 1, in.width - 1);
      const double fx = sx - x0, fy = sy - y0;
      auto p = [&](int px, int py) { return double(in.luma[std::size_t(py * in.width + px)]); };
      const double v = (p(x0, y0) * (1 - fx) + p(x1, y0) * fx) * (1 - fy) +
                       (p(x0, y1) * (1 - fx) + p(x1, y1) * fx) * fy;
      out.at(x, y) = uint8_t(std::lround(v));
    }
  }
  return out;
}

// What lossy coding does to hard edges: a blur, ringing-like noise and 8 × 8 blocks that
// each drift by a few levels.
Plane lossy(Plane plane, int noise, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> jitter(-noise, noise), drift(-noise / 2, noise / 2);
  Plane blurred = plane;
  for (int y = 1; y + 1 < plane.height; ++y)
    for (int x = 1; x + 1 < plane.width; ++x) {
      int sum = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) sum += plane.at(x + dx, y + dy);
      blurred.at(x, y) = uint8_t(sum / 9);
    }
  const int blocksAcross = (plane.width + 7) / 8;
  std::vector<int> blockDrift(std::size_t(blocksAcross * ((plane.height + 7) / 8)));
  for (auto& d : blockDrift) d = drift(random);
  for (int y = 0; y < plane.height; ++y)
    for (int x = 0; x < plane.width; ++x) {
      const int v = blurred.at(x, y) + jitter(random) +
                    blockDrift[std::size_t((y / 8) * blocksAcross + x / 8)];
      blurred.at(x, y) = uint8_t(std::clamp(v, 0, 255));
    }
  return blurred;
}

std::optional<uint64_t> readPlane(const Plane& plane) {
  return clockstamp::read(plane.luma.data(), plane.width, plane.width, plane.height);
}

}  // namespace

TEST(ClockBarcode, SurvivesScalingAndLossyCoding) {
  const uint64_t mask = clockstamp::kCounterModulus - 1;
  struct Case {
    uint64_t stamp;
    int width, height;
    int noise;
  };
  const Case cases[] = {
      {0, 1920, 1080, 0},
      {mask, 1920, 1080, 0},
      {0x5555555555 & mask, 1280, 720, 30},
      {0xAAAAAAAAAA & mask, 1280, 720, 30},
      {1797000000123 & mask, 1280, 720, 40},  // a wall clock of our time
      {1797000000124 & mask, 960, 540, 30},
      {123456789, 640, 360, 20},
      {987654321, 1080, 1920, 30},  // a portrait picture
  };
  for (const auto& c : cases) {
    const Plane source = stampedDemoPicture(c.width >= c.height ? 1920 : 1080,
                                            c.width >= c.height ? 1080 : 1920, c.stamp);
    const Plane received = lossy(scaled(source, c.width, c.height), c.noise, uint32_t(c.stamp));
    EXPECT_EQ(readPlane(received), c.stamp) << c.width << "x" << c.height << " noise " << c.noise;
  }
}

TEST(ClockBarcode, FindsTheStampInsideALargerPicture) {
  // The stamped picture in an editor window's grey surround, then scaled, as a host that
  // streams the whole window sends it; and the same on a black letterbox.
  struct Case {
    int x, y;
    uint8_t surround;
  };
  for (const Case c : {Case{130, 73, 38}, Case{0, 140, 16}, Case{259, 0, 60}}) {
    Plane window{1280, 720, std::vector<uint8_t>(1280 * 720, c.surround)};
    const Plane picture = stampedDemoPicture(1020, 574, 0x0123456789);
    for (int y = 0; y < picture.height && c.y + y < window.height; ++y)
      for (int x = 0; x < picture.width && c.x + x < window.width; ++x)
        window.at(c.x + x, c.y + y) = picture.luma[std::size_t(y * picture.width + x)];
    EXPECT_EQ(readPlane(lossy(scaled(window, 960, 540), 20, 7)), 0x0123456789u)
        << c.x << "," << c.y;
  }
}

TEST(ClockBarcode, RefusesWhatIsNotAnIntactStamp) {
  // No band at all: the demo picture without the clock, and flat grey.
  Plane plain = stampedDemoPicture(1280, 720, 42);
  const int band = clockstamp::bandHeight(720);
  for (int y = 0; y < band; ++y)
    for (int x = 0; x < plain.width; ++x) plain.at(x, y) = plain.at(x, band + 2);
  EXPECT_EQ(readPlane(plain), std::nullopt);
  Plane grey{1280, 720, std::vector<uint8_t>(1280 * 720, 128)};
  EXPECT_EQ(readPlane(grey), std::nullopt);

  // One counter cell inverted over the whole band: the CRC catches it.
  Plane flipped = stampedDemoPicture(1280, 720, 0x123456789A);
  const int cell = 1280 / clockstamp::kCells;
  const int x0 = 1280 * 20 / clockstamp::kCells;
  for (int y = 0; y < band; ++y)
    for (int x = x0; x < x0 + cell; ++x) flipped.at(x, y) = uint8_t(251 - flipped.at(x, y));
  EXPECT_EQ(readPlane(flipped), std::nullopt);

  // Too narrow to hold the cells, and no picture.
  Plane narrow = stampedDemoPicture(200, 100, 5);
  EXPECT_EQ(readPlane(narrow), std::nullopt);
  EXPECT_EQ(clockstamp::read(nullptr, 0, 1920, 1080), std::nullopt);
}

TEST(ClockBarcode, ElapsedTimeUndoesTheCounterWrap) {
  const double modulus = double(clockstamp::kCounterModulus);
  struct Case {
    double now;
    uint64_t stamp;
    double elapsed;
  };
  const Case cases[] = {
      {1000.5, 1000, 0.5},
      {1030.25, 1000, 30.25},
      {990, 1000, -10},                           // stamp from the future
      {5, clockstamp::kCounterModulus - 20, 25},  // the counter wrapped
      {modulus - 5, 10, -15},                     // future stamp across the wrap
      {42, clockstamp::kCounterModulus + 2, 40},  // stamps are taken modulo 2^40
  };
  for (const auto& c : cases)
    EXPECT_NEAR(clockstamp::elapsedMs(c.now, c.stamp), c.elapsed, 1e-6) << c.now << " " << c.stamp;
  const double now = clockstamp::nowMs();
  EXPECT_GE(now, 0);
  EXPECT_LT(now, modulus);
}
