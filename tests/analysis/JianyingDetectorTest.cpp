/*
 * Checks that the Jianying detector finds the picture inside a player window from one frame. Each
 * test paints a synthetic window, usually player grey with one rectangle, and compares the guess
 * with that rectangle as fractions of the whole buffer. The window size in points goes in beside
 * the pixels, because margins and tolerances are in points and the ratio of the two gives the
 * scale.
 */
#include <gtest/gtest.h>

#include "analysis/JianyingPictureFraming.h"
#include "tests/analysis/FrameDrawing.h"
#include "tests/support/RectExpectations.h"

using namespace vorne;
using namespace vorne::testing;

namespace {

std::optional<Rect> guess(const PixelBufferRef& frame, Size window,
                          std::optional<Rect> contentRect = std::nullopt) {
  auto result = JianyingPictureFraming::guess(*frame, contentRect, window);
  // Checked on every call, so a return path that keeps the read lock fails whichever test reaches
  // it.
  EXPECT_EQ(frame->activeReadLocks(), 0);
  return result;
}

// The detector answers in fractions of the buffer, not of the window or content rect, so W and H
// must be the buffer's size.
Rect pixels(double x, double y, double w, double h, double W, double H) {
  return Rect(x / W, y / H, w / W, h / H);
}

// A 640 × 600-point player at 2 pixels per point: the scan area is columns 12 … 1267 and
// rows 144 … 1055; a centred 16:9 picture 1256 × 706 fits inside and spans its width.
PixelBufferRef playerWithWidePicture() {
  auto frame = makeFrame(1280, 1200, kPlayerGrey);
  fillRect(*frame, 12, 247, 1256, 706, kPicture);
  return frame;
}

}  // namespace

TEST(JianyingGuess, FindsTheExactBoxOfACentredPicture) {
  expectRect(guess(playerWithWidePicture(), {640, 600}), pixels(12, 247, 1256, 706, 1280, 1200));
}

TEST(JianyingGuess, BlackLetterboxBarsBelongToThePicture) {
  auto frame = playerWithWidePicture();
  // Black is content because it is not player grey. If it were not, the box would shrink to rows
  // 327 to 872 and lose its 16:9 shape.
  fillRect(*frame, 12, 247, 1256, 80, kBlack);
  fillRect(*frame, 12, 953 - 80, 1256, 80, kBlack);
  expectRect(guess(frame, {640, 600}), pixels(12, 247, 1256, 706, 1280, 1200));
}

TEST(JianyingGuess, SkipsAThinBandAtTheTopOfTheScanArea) {
  auto frame = playerWithWidePicture();
  // Rows 144 to 146, separated from the picture at row 247 by grey. A box that took them in would
  // start at row 144.
  fillRect(*frame, 0, 144, 1280, 3, kPicture);  // e.g. a toolbar's lower edge
  expectRect(guess(frame, {640, 600}), pixels(12, 247, 1256, 706, 1280, 1200));
}

TEST(JianyingGuess, UsesTheContentRectWhenItFitsTheBuffer) {
  // The same window image placed at (100, 40) in a larger buffer.
  auto frame = makeFrame(1500, 1300, kTransparent);
  fillRect(*frame, 100, 40, 1280, 1200, kPlayerGrey);
  // The picture of the other tests moved by the content origin: 12 + 100 = 112 and 247 + 40 = 287.
  // The second call's content rect ends at 300 + 1280 = 1580, beyond the width of 1500.
  fillRect(*frame, 112, 287, 1256, 706, kPicture);
  expectRect(guess(frame, {640, 600}, Rect(100, 40, 1280, 1200)),
             pixels(112, 287, 1256, 706, 1500, 1300));
  // A content rect that leaves the buffer is ignored: the whole buffer is the window.
  EXPECT_EQ(guess(frame, {640, 600}, Rect(300, 40, 1280, 1200)), std::nullopt);
}

TEST(JianyingGuess, PictureMustBeCentredWithinFivePoints) {
  // 800 × 500 points at scale 2; a 16:9 picture as high as the scan area (rows 144 … 855).
  struct Case {
    int offset;  // pixels right of centre
    bool found;
  };
  // At 2 pixels per point the limit of 5 points is 10 pixels: an offset of 8 is 4 points and
  // passes, 16 is 8 points and fails. The starting column is (1600 − 1266) ÷ 2 = 167.
  for (const Case c : {Case{0, true}, Case{8, true}, Case{16, false}}) {
    auto frame = makeFrame(1600, 1000, kPlayerGrey);
    fillRect(*frame, 167 + c.offset, 144, 1266, 712, kPicture);
    const auto result = guess(frame, {800, 500});
    EXPECT_EQ(result.has_value(), c.found) << "offset " << c.offset;
    if (c.found) expectRect(result, pixels(167 + c.offset, 144, 1266, 712, 1600, 1000));
  }
}

TEST(JianyingGuess, PortraitFallbackFindsAFullWidthNineBySixteenPicture) {
  // The first stage sees the picture clipped to the scan area (288 × 533, not 9:16).
  auto frame = makeFrame(300, 800, kPlayerGrey);
  // 300 ÷ 533 is about 0.563, close to 9:16, while the clipped 288 ÷ 533 is 0.540. The expected
  // box leaves out one column at either side, hence 1 and 298.
  fillRect(*frame, 0, 133, 300, 533, kPicture);
  expectRect(guess(frame, {300, 800}), pixels(1, 133, 298, 533, 300, 800));
}

TEST(JianyingGuess, ContentIsOpaqueAndNotThePlayerGrey) {
  struct Case {
    Bgra colour;
    bool content;
  };
  // Grey means a level within 8 of 38 and channels no more than 2 apart: 30 and 46 are still
  // background, 29 and 47 are content, and so is 38, 38, 41 with its spread of 3. Alpha must be
  // above 240.
  const Case cases[] = {
      {grey(29), true},
      {grey(30), false},
      {grey(46), false},
      {grey(47), true},
      {Bgra{38, 38, 40, 255}, false},
      {Bgra{38, 38, 41, 255}, true},
      {Bgra{36, 38, 38, 255}, false},
      {Bgra{35, 38, 38, 255}, true},
      {Bgra{40, 38, 38, 255}, false},
      {Bgra{41, 38, 38, 255}, true},
      {Bgra{200, 10, 10, 240}, false},
      {Bgra{200, 10, 10, 241}, true},
      {kBlack, true},
  };
  for (const Case& c : cases) {
    auto frame = makeFrame(1280, 1200, kPlayerGrey);
    fillRect(*frame, 12, 247, 1256, 706, c.colour);
    EXPECT_EQ(guess(frame, {640, 600}).has_value(), c.content)
        << int(c.colour.b) << "," << int(c.colour.g) << "," << int(c.colour.r) << ","
        << int(c.colour.a);
  }
}

TEST(JianyingGuess, NothingForFramesWithoutAPicture) {
  struct Case {
    const char* what;
    PixelBufferRef frame;
    Size window;
    std::optional<Rect> contentRect;
  };
  // This name hides the helper grey() for the rest of the test, so colours below are written out.
  auto grey = makeFrame(1280, 1200, kPlayerGrey);
  auto translucent = makeFrame(1280, 1200, kPlayerGrey);
  fillRect(*translucent, 12, 247, 1256, 706, Bgra{40, 120, 200, 200});
  auto notSixteenByNine = makeFrame(1280, 1200, kPlayerGrey);
  // Centred like the good picture, but 1248 ÷ 800 = 1.56 lies between 3:2 and 16:9.
  fillRect(*notSixteenByNine, 16, 200, 1248, 800, kPicture);
  auto small = makeFrame(1280, 1200, kPlayerGrey);
  fillRect(*small, 540, 500, 200, 112, kPicture);
  auto otherFormat = makeFrame(1280, 1200, kPicture, 0, fourCharCode('4', '2', '0', 'v'));
  fillRect(*otherFormat, 12, 247, 1256, 706, kPicture);
  // The three window rows reuse the frame that gives a picture at 640 × 600, so the window size
  // alone turns them down.
  const Case cases[] = {
      {"only player grey", grey, {640, 600}, std::nullopt},
      {"semi-transparent picture", translucent, {640, 600}, std::nullopt},
      {"no standard ratio", notSixteenByNine, {640, 600}, std::nullopt},
      {"too small", small, {640, 600}, std::nullopt},
      {"window 219 points wide", playerWithWidePicture(), {219, 600}, std::nullopt},
      {"window 179 points high", playerWithWidePicture(), {640, 179}, std::nullopt},
      {"window size NaN", playerWithWidePicture(), {0.0 / 0.0, 600}, std::nullopt},
      // 86 × 250 pixels for a 220-point window: the scan area is exactly 80 pixels wide.
      {"scan area 80 wide", makeFrame(86, 250, kPicture), {220, 500}, std::nullopt},
      {"not BGRA", otherFormat, {640, 600}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(guess(c.frame, c.window, c.contentRect), std::nullopt) << c.what;
}
