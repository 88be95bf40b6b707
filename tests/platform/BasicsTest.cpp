/*
 * Exercises the small platform value types and helpers one at a time: rectangle arithmetic, pixel
 * buffer creation and locking, UUID text, the manual clock and diagnostic line capture. Each test
 * builds its own objects and checks results directly, without a desktop or a capture stream.
 */
#include <set>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "platform/Geometry.h"
#include "platform/PixelBuffer.h"
#include "platform/Uuid.h"

using namespace vorne;

TEST(Rect, IntersectionAndEdgesFollowThePlatformRules) {
  const Rect a(0, 0, 100, 50);
  // The right edge is min(100, 150) = 100 and the bottom min(50, 125) = 50, which leaves 50 by 25.
  EXPECT_EQ(a.intersection(Rect(50, 25, 100, 100)), Rect(50, 25, 50, 25));
  EXPECT_EQ(a.intersection(Rect(200, 0, 10, 10)), std::nullopt);
  // Rectangles that only touch at x = 100 give an empty rectangle, not nullopt as for disjoint
  // ones.
  EXPECT_TRUE(a.intersection(Rect(100, 0, 10, 10))->isEmpty());
  const Rect negative(10, 10, -5, -5);
  EXPECT_EQ(negative.standardized(), Rect(5, 5, 5, 5));
  // Edges move outward: 0.5 + 10.1 = 10.6 becomes 11, and 0.25 + 1 = 1.25 becomes 2.
  EXPECT_EQ(Rect(0.5, 0.25, 10.1, 1).integral(), Rect(0, 0, 11, 2));
}

TEST(PixelBuffer, RefusesShapesThatWouldReadOutsideIt) {
  EXPECT_EQ(PixelBuffer::make(0, 10), nullptr);
  // Ten pixels of 4 bytes need 40 bytes per row, one more than given.
  EXPECT_EQ(PixelBuffer::make(10, 10, 39), nullptr);
  auto buffer = PixelBuffer::make(10, 3);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->bytesPerRow(), 64u);
  EXPECT_EQ(buffer->formatCode(), fourCharCode('B', 'G', 'R', 'A'));
  bool released = false;
  uint8_t memory[16] = {};
  // Four pixels need 16 bytes, so a stride of 8 is refused, yet the release callback still runs.
  EXPECT_EQ(PixelBuffer::wrap(4, 1, 8, memory, [&] { released = true; }), nullptr);
  EXPECT_TRUE(released);
}

TEST(PixelBuffer, LocksAreCountedAndWrappedMemoryReleasedOnce) {
  int releases = 0;
  std::vector<uint8_t> memory(4 * 2 * 2, 7);
  {
    auto buffer = PixelBuffer::wrap(2, 2, 8, memory.data(), [&] { ++releases; });
    ASSERT_NE(buffer, nullptr);
    {
      auto lock = buffer->lockReadOnly();
      EXPECT_EQ(buffer->activeReadLocks(), 1);
      EXPECT_EQ(lock.row(1)[0], 7);
    }
    EXPECT_EQ(buffer->activeReadLocks(), 0);
  }
  EXPECT_EQ(releases, 1);
}

TEST(Uuid, RandomVersion4RoundTripsThroughText) {
  std::set<Uuid> seen;
  for (int i = 0; i < 100; ++i) {
    const Uuid u = Uuid::random();
    EXPECT_EQ(u.bytes()[6] >> 4, 4);
    EXPECT_EQ(Uuid::parse(u.string()), u);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_TRUE(Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f").has_value());
  // One hyphen is gone and a digit is added, so the length is still 36 and only the layout is
  // wrong.
  EXPECT_FALSE(Uuid::parse("e621e1f8c36c-495a-93fc-0c247a3e6e5f0").has_value());
  EXPECT_FALSE(Uuid::parse("g621e1f8-c36c-495a-93fc-0c247a3e6e5f").has_value());
  EXPECT_TRUE(Uuid().isNil());
}

TEST(Clock, ManualClockIsSharedByItsCopies) {
  ManualClock manual(10);
  Clock clock = manual.clock();
  manual.advance(0.5);
  EXPECT_DOUBLE_EQ(clock(), 10.5);
  EXPECT_GT(systemUptime(), 0);
}

TEST(Diagnostics, CaptureTakesLinesAndFiltersByTag) {
  DiagnosticCapture capture;
  writeDiagnosticLine("VORNE_SEND frames=1");
  writeDiagnosticLine("VORNE_SENDX nope");
  writeDiagnosticLine("VORNE_SEND");
  EXPECT_EQ(capture.lines().size(), 3u);
  // The tag matches as a whole word: the SENDX line is left out, and the bare tag counts.
  EXPECT_EQ(capture.linesTagged("VORNE_SEND").size(), 2u);
}
