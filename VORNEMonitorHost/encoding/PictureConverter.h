// Turns a region of a captured BGRA picture into the encoder's input: scaled to exactly the
// output size (both axes independently) and converted to 8-bit 4:2:0 with the BT.709
// limited-range matrix, the one the stream's VUI announces. The sRGB-encoded values are
// converted as they are (no linearisation), as every BT.709 encoder does.
//
// Thread: one caller at a time. With more than one band, each picture is split into
// horizontal bands that the caller and the converter's own helper threads convert at the
// same time. Scaling goes through a few rows of scratch per band, never a whole picture.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Geometry.h"

namespace vorne {

// The part of a width × height picture that `rect` (pixel coordinates, origin top-left)
// covers, with edges rounded to whole pixels and clipped to the picture; nothing when no
// whole pixel is left.
std::optional<PixelRect> cropRegion(int imageWidth, int imageHeight, const Rect& rect);

struct PlanarPicture {
  uint8_t* planes[3] = {};  // Y, Cb, Cr
  int strides[3] = {};
  int width = 0;
  int height = 0;
};

// Bands for a machine with `cores` cores: one per four cores, 1 to 4.
int defaultConversionBands(unsigned cores);

class PictureConverter {
 public:
  PictureConverter(int width, int height, int bands = 1);
  ~PictureConverter();
  PictureConverter(const PictureConverter&) = delete;
  PictureConverter& operator=(const PictureConverter&) = delete;

  // `bgra` points at the picture's first row; `region` must lie inside the picture. Only
  // output rows [firstRow, endRow) are written (widened to even rows); the rest of `out`
  // keeps what it holds.
  void convert(const uint8_t* bgra, std::size_t bytesPerRow, const PixelRect& region,
               const PlanarPicture& out, int firstRow = 0, int endRow = INT_MAX);

  struct Rows {
    int first = 0;
    int end = 0;
  };
  // The output rows whose pixels depend on picture rows [first, end) (rows of the whole
  // picture, not of the region), scaling filter included; nothing when none does.
  std::optional<Rows> outputRowsFor(const PixelRect& region, int first, int end) const;

  // BGRA rows (any size, even or odd) to 4:2:0, no scaling.
  static void convertBGRAToI420(const uint8_t* bgra, std::size_t bytesPerRow, int width, int height,
                                const PlanarPicture& out);

 private:
  struct Helpers;
  // Calls work(band, firstRow, endRow) for every band of rows [first, end); first rows are
  // even.
  void forEachBand(int first, int end, const std::function<void(int, int, int)>& work);

  int width_;
  int height_;
  int bands_;
  std::vector<std::vector<uint8_t>> stripes_;  // one per band
  std::unique_ptr<Helpers> helpers_;
};

}  // namespace vorne
