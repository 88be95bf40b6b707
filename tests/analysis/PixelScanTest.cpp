/*
 * Checks the grid scan in two ways: random grids compare its box with one found by visiting each
 * grid point, and fixed numbers pin down how doubles become indices. The fixed seed repeats the
 * same 400 trials on each run, so the trial number in a failure message is enough to find the case
 * again.
 */
#include <random>

#include <gtest/gtest.h>

#include "analysis/PixelScan.h"

using namespace vorne;

// The box scan skips rows and blocks it need not read; it must still give the box of
// every hit on the grid.
TEST(GridBoundingBox, SameBoxAsVisitingEveryGridPoint) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 400; ++trial) {
    const int64_t width = 1 + random() % 90, height = 1 + random() % 60;
    const int64_t x0 = random() % 5, y0 = random() % 5, step = 1 + random() % 5;
    // A remainder of 0 makes the range empty, and both scans must then find nothing. Otherwise
    // xEnd is at most x0 + width - 1, so with x0 up to 4 the reads stay inside the width + 10
    // stride.
    const int64_t xEnd = x0 + random() % width, yEnd = y0 + random() % height;
    std::vector<uint8_t> hits(size_t(width + 10) * size_t(height + 10));
    const int density = 1 + random() % 200;
    for (auto& h : hits) h = random() % 1000 < unsigned(density);
    auto hit = [&](int64_t x, int64_t y) { return hits[size_t(y * (width + 10) + x)] != 0; };

    std::optional<scan::GridBox> expected;
    for (int64_t y = y0; y < yEnd; y += step)
      for (int64_t x = x0; x < xEnd; x += step) {
        if (!hit(x, y)) continue;
        if (!expected) expected = scan::GridBox{x, x, y, y};
        expected->minX = std::min(expected->minX, x);
        expected->maxX = std::max(expected->maxX, x);
        expected->minY = std::min(expected->minY, y);
        expected->maxY = std::max(expected->maxY, y);
      }
    const auto box =
        scan::gridBoundingBox(x0, xEnd, y0, yEnd, step, hit, scan::anyOfEight(hit, step));
    // Stops the test on a mismatch, so expected holds a value wherever box is read below.
    ASSERT_EQ(box.has_value(), expected.has_value()) << "trial " << trial;
    if (!box) continue;
    EXPECT_EQ(box->minX, expected->minX) << "trial " << trial;
    EXPECT_EQ(box->maxX, expected->maxX) << "trial " << trial;
    EXPECT_EQ(box->minY, expected->minY) << "trial " << trial;
    EXPECT_EQ(box->maxY, expected->maxY) << "trial " << trial;
  }
}

TEST(ScanRounding, NearestRoundsHalvesAwayAndNaNStaysOutside) {
  // Rounding halves to even would give 2.
  EXPECT_EQ(scan::nearestIndex(2.5), 3);
  EXPECT_EQ(scan::nearestIndex(1.4999), 1);
  // A floor would give -2.
  EXPECT_EQ(scan::truncIndex(-1.5), -1);
  EXPECT_EQ(scan::clampIndex(0.0 / 0.0), -scan::kIndexLimit);
  EXPECT_EQ(scan::clampIndex(1e300), scan::kIndexLimit);
}
