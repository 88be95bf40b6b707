/*
 * Checks the step that turns single-frame guesses into a stable picture rectangle, and the small
 * predicates around it. A guess becomes the candidate, a second matching one confirms it, and
 * observe returns a rectangle only at the moment when the confirmed one changes. The sequences run
 * through both framing classes, so a change to one must keep the other in step.
 */
#include <vector>

#include <gtest/gtest.h>

#include "analysis/JianyingPictureFraming.h"
#include "analysis/PictureFraming.h"
#include "analysis/PremierePictureFraming.h"
#include "tests/analysis/FrameDrawing.h"

using namespace vorne;
using namespace vorne::testing;

namespace {

// A and B are 0.1 or more apart in every component, far beyond the tolerance, so they can never
// confirm each other.
const Rect A(0.1, 0.1, 0.8, 0.8);
const Rect B(0.2, 0.0, 0.6, 1.0);

using Guesses = std::vector<std::optional<Rect>>;

// Both framing states behave the same; run each sequence through both.
template <class Framing>
std::vector<std::optional<Rect>> feed(Framing& framing, const Guesses& guesses) {
  std::vector<std::optional<Rect>> results;
  for (const auto& g : guesses) results.push_back(framing.observe(g));
  return results;
}

template <class Framing>
class FramingStateTest : public ::testing::Test {};
using FramingTypes = ::testing::Types<JianyingPictureFraming, PremierePictureFraming>;
TYPED_TEST_SUITE(FramingStateTest, FramingTypes);

}  // namespace

TYPED_TEST(FramingStateTest, ReportsOnTheSecondSightingAndOnlyOnce) {
  const auto none = std::optional<Rect>();
  struct Case {
    Guesses guesses;
    Guesses expected;
  };
  // In A, B, B the second guess replaces the candidate, so B needs its own second sighting. An
  // empty guess clears the candidate, which is why A, none, A, A reports only at the end.
  const Case cases[] = {
      {{A, A, A}, {none, A, none}},
      {{A, B, B}, {none, none, B}},
      {{A, none, A, A}, {none, none, none, A}},
      // A confirmed rectangle that comes back after a brief loss is not reported again.
      {{A, A, none, A, A}, {none, A, none, none, none}},
      {{A, A, B, B, A, A}, {none, A, none, B, none, A}},
  };
  for (const Case& c : cases) {
    // A fresh object for each row, because candidate and confirmed carry over between calls.
    TypeParam framing;
    EXPECT_EQ(feed(framing, c.guesses), c.expected);
  }
}

TYPED_TEST(FramingStateTest, CandidateKeepsItsFirstSightingButConfirmsTheNewest) {
  TypeParam framing;
  // 0.002 is below the tolerance of 0.003, so this counts as a second sighting of A.
  const Rect nudged(0.1 + 0.002, 0.1, 0.8, 0.8);
  EXPECT_EQ(framing.observe(A), std::nullopt);
  EXPECT_EQ(framing.observe(nudged), nudged);
  EXPECT_EQ(framing.candidate, A);
  EXPECT_EQ(framing.confirmed, nudged);
  framing.observe(std::nullopt);
  EXPECT_EQ(framing.candidate, std::nullopt);
  EXPECT_EQ(framing.confirmed, nudged);
}

TEST(SameFraming, ToleranceIsStrictlyBelowThreeThousandths) {
  EXPECT_TRUE(sameFraming(Rect(0, 0, 0.5, 1), Rect(0, 0, 0.5029, 1)));
  EXPECT_FALSE(sameFraming(Rect(0, 0, 0.5, 1), Rect(0, 0, 0.503, 1)));
  // 0.103 − 0.1 is a hair below 0.003 in doubles; it is still a difference of 0.003.
  EXPECT_FALSE(sameFraming(Rect(0, 0, 0.1, 1), Rect(0, 0, 0.103, 1)));
  EXPECT_FALSE(sameFraming(Rect(0.1, 0, 0.5, 1), Rect(0.1, 0.0031, 0.5, 1)));
  EXPECT_FALSE(sameFraming(Rect(0.1, 0, 0.5, 1), Rect(0.1, 0, 0.5, 0.99)));
}

// The limit is the same as in sameFraming, and having nothing confirmed counts as a difference.
TEST(DiffersFromConfirmed, TrueWithoutConfirmedOrByThreeThousandthsOrMore) {
  PremierePictureFraming framing;
  EXPECT_TRUE(framing.differsFromConfirmed(A));
  framing.confirmed = Rect(0.25, 0, 0.5, 1);
  EXPECT_FALSE(framing.differsFromConfirmed(Rect(0.252, 0, 0.5, 1)));
  EXPECT_TRUE(framing.differsFromConfirmed(Rect(0.25, 0, 0.503, 1)));
  framing.confirmed = Rect(0.1, 0, 0.5, 1);
  EXPECT_TRUE(framing.differsFromConfirmed(Rect(0.103, 0, 0.5, 1)));
  EXPECT_TRUE(framing.differsFromConfirmed(Rect(0.25, 0.01, 0.5, 1)));
}

TEST(HasVisibleContent, LooksAtTheAlphaOfASevenBySevenGrid) {
  auto clear = makeFrame(64, 48, kTransparent);
  EXPECT_FALSE(hasVisibleContent(*clear));
  // Opaque colour between grid points is not seen; one sampled pixel is.
  fillRect(*clear, 1, 1, 6, 5, kPicture);
  EXPECT_FALSE(hasVisibleContent(*clear));
  // The grid point (24, 30). Alpha 1 on black is enough, since colour plays no part.
  fillRect(*clear, 64 * 3 / 8, 48 * 5 / 8, 1, 1, Bgra{0, 0, 0, 1});
  EXPECT_TRUE(hasVisibleContent(*clear));
  EXPECT_EQ(clear->activeReadLocks(), 0);

  // A format other than BGRA counts as visible, even with all bytes zero.
  auto other = makeFrame(16, 16, kTransparent, 0, fourCharCode('4', '2', '0', 'v'));
  EXPECT_TRUE(hasVisibleContent(*other));
  EXPECT_FALSE(hasVisibleContent(*makeFrame(1, 1, kTransparent)));
}
