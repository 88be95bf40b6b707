// Picture detector for Final Cut Pro's viewer window: the picture sits on a flat grey
// background at one of a few standard aspect ratios. Stateless; its results go through a
// PremierePictureFraming state.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/Geometry.h"
#include "platform/PixelBuffer.h"

namespace vorne::FinalCutPictureFraming {

// A candidate picture size for one aspect ratio, in pixels.
struct Guess {
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const Guess&) const = default;
};

// `windowHeight` is the viewer window's height in points. Returns a normalised picture
// rectangle, or nothing.
std::optional<Rect> guess(const PixelBuffer& buffer, double windowHeight);

}  // namespace vorne::FinalCutPictureFraming
