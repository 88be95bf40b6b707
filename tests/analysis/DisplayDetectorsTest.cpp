#include <gtest/gtest.h>

#include "analysis/FinalCutPictureFraming.h"
#include "analysis/PremierePictureFraming.h"
#include "tests/analysis/FrameDrawing.h"
#include "tests/support/RectExpectations.h"

using namespace vorne;
using namespace vorne::testing;

namespace {

std::optional<Rect> premiere(const PixelBufferRef& frame) {
  auto result = PremierePictureFraming::guess(*frame);
  EXPECT_EQ(frame->activeReadLocks(), 0);
  return result;
}

std::optional<Rect> finalCut(const PixelBufferRef& frame, double windowHeight) {
  auto result = FinalCutPictureFraming::guess(*frame, windowHeight);
  EXPECT_EQ(frame->activeReadLocks(), 0);
  return result;
}

// 1920 × 1080 clean feed with a centred 9:16 picture 608 pixels wide between black bars.
PixelBufferRef pillarboxed(Bgra bars = kBlack) {
  auto frame = makeFrame(1920, 1080, bars);
  fillRect(*frame, 656, 0, 608, 1080, kPicture);
  return frame;
}

}  // namespace

TEST(PremiereGuess, FindsAPillarboxedNineBySixteenPicture) {
  expectRect(premiere(pillarboxed()), Rect(656.0 / 1920, 0, (1264.0 - 656) / 1920, 1));
}

TEST(PremiereGuess, FrameLitEdgeToEdgeIsTheWholeFrame) {
  auto frame = makeFrame(1920, 1080, kPicture);
  fillRect(*frame, 0, 0, 1920, 200, kBlack);
  expectRect(premiere(frame), Rect(0, 0, 1, 1));
  // Black at top and bottom: only lit grid pixels near both sides make it the whole frame.
  struct Case {
    int64_t leftX, rightX;
    bool whole;
  };
  for (const Case c :
       {Case{8, 1912, true}, Case{8, 1908, false}, Case{12, 1912, false}, Case{0, 1916, true}}) {
    auto dark = makeFrame(1920, 1080, kBlack);
    fillRect(*dark, c.leftX, 500, 1, 8, kPicture);
    fillRect(*dark, c.rightX, 600, 1, 8, kPicture);
    const auto result = premiere(dark);
    EXPECT_EQ(result.has_value(), c.whole) << c.leftX << " " << c.rightX;
    if (c.whole) expectRect(result, Rect(0, 0, 1, 1));
  }
}

TEST(PremiereGuess, LitMeansNotTransparentWithAChannelOfFiveOrMore) {
  // Dark bars leave the pillarboxed picture; lit bars make the whole frame the picture.
  struct Case {
    Bgra bars;
    bool lit;
  };
  const Case cases[] = {
      {grey(4), false},           {Bgra{5, 0, 0, 255}, true},  {Bgra{0, 5, 0, 255}, true},
      {Bgra{0, 0, 5, 255}, true}, {Bgra{4, 4, 4, 255}, false}, {Bgra{255, 255, 255, 0}, false},
      {Bgra{5, 5, 5, 1}, true},
  };
  for (const Case& c : cases) {
    const auto result = premiere(pillarboxed(c.bars));
    const Rect expected = c.lit ? Rect(0, 0, 1, 1) : Rect(656.0 / 1920, 0, 608.0 / 1920, 1);
    expectRect(result, expected);
  }
}

TEST(PremiereGuess, PictureEdgesMustBeLitOnAtLeastSixTestRows) {
  // Columns 656 … 664 dark except at the top: the test rows are y = 1080·j ÷ 33.
  for (const auto& [litRows, found] : {std::pair{100, false}, std::pair{250, true}}) {
    auto frame = pillarboxed();
    fillRect(*frame, 656, litRows, 9, 1080 - litRows, kBlack);
    EXPECT_EQ(premiere(frame).has_value(), found) << litRows;
  }
}

TEST(PremiereGuess, NothingForOtherShapes) {
  struct Case {
    const char* what;
    PixelBufferRef frame;
  };
  auto ratio09 = makeFrame(1920, 1080, kBlack);
  fillRect(*ratio09, 474, 0, 972, 1080, kPicture);
  auto letterboxed = makeFrame(1920, 1080, kBlack);
  fillRect(*letterboxed, 656, 100, 608, 880, kPicture);
  auto offCentre = makeFrame(1920, 1080, kBlack);
  fillRect(*offCentre, 400, 0, 608, 1080, kPicture);
  const Case cases[] = {
      {"ratio 0.9", ratio09},
      {"bars above and below", letterboxed},
      {"off centre", offCentre},
      {"all black", makeFrame(1920, 1080, kBlack)},
      {"63 pixels high", makeFrame(1920, 63, kPicture)},
      {"not BGRA", makeFrame(1920, 1080, kPicture, 0, fourCharCode('4', '2', '0', 'v'))},
  };
  for (const Case& c : cases) EXPECT_EQ(premiere(c.frame), std::nullopt) << c.what;
}

TEST(FinalCutGuess, FindsAWidePictureOnTheDefaultGrey) {
  auto frame = makeFrame(1600, 1000, grey(22));
  fillRect(*frame, 0, 50, 1600, 900, kPicture);
  expectRect(finalCut(frame, 1000), Rect(0, 0.05, 1, 0.9));
}

TEST(FinalCutGuess, MeasuresAgainstTheGreyOfTheViewerEdges) {
  // 4:3 at the full usable height (rows 30 … 969) on a level-30 background; measured
  // against 22 every column would differ and nothing would fit.
  auto frame = makeFrame(1600, 1000, grey(30));
  fillRect(*frame, 173, 30, 1253, 940, kPicture);
  expectRect(finalCut(frame, 1000), Rect(173.0 / 1600, 0.03, 1253.0 / 1600, 0.94));
  // With half of the edge samples on another grey the level stays 22.
  fillRect(*frame, 0, 0, 20, 500, grey(34));
  fillRect(*frame, 1580, 0, 20, 500, grey(34));
  EXPECT_EQ(finalCut(frame, 1000), std::nullopt);
}

TEST(FinalCutGuess, SeveralFittingCandidatesInAWideViewerGiveNothing) {
  // 16:9, 3:2 and 4:3 are all clamped to the width 1000 and all see background bands.
  auto frame = makeFrame(1000, 1000, grey(22));
  fillRect(*frame, 0, 218, 1000, 563, kPicture);
  EXPECT_EQ(finalCut(frame, 1000), std::nullopt);
}

TEST(FinalCutGuess, TallViewerSearchFindsTheRowsOfTheWidePicture) {
  // 600 × 1000: every clamped candidate fits the sides, so the rows decide.
  auto frame = makeFrame(600, 1000, grey(22));
  fillRect(*frame, 0, 331, 600, 338, kPicture);
  expectRect(finalCut(frame, 1000), Rect(0, 0.331, 1, 0.338));
}

TEST(FinalCutGuess, NothingForSmallViewersAndPlainGrey) {
  auto frame = makeFrame(1600, 1000, grey(22));
  fillRect(*frame, 0, 50, 1600, 900, kPicture);
  EXPECT_EQ(finalCut(frame, 239), std::nullopt);
  EXPECT_EQ(finalCut(frame, 0.0 / 0.0), std::nullopt);
  auto narrow = makeFrame(319, 1000, kPicture);
  EXPECT_EQ(finalCut(narrow, 1000), std::nullopt);
  EXPECT_EQ(finalCut(makeFrame(1600, 1000, grey(22)), 1000), std::nullopt);
  EXPECT_EQ(finalCut(makeFrame(1600, 1000, kPicture, 0, fourCharCode('4', '2', '0', 'v')), 1000),
            std::nullopt);
}
