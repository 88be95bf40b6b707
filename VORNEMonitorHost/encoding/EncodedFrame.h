// One encoded H.264 picture with what the stream server needs to send it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "encoding/StreamQuality.h"

namespace vorne {

struct EncodedFrame {
  StreamQuality quality = StreamQuality::balanced;
  int width = 0;   // the encoder's width
  int height = 0;  // the encoder's height
  bool key = false;  // a keyframe's data starts with the parameter sets
  std::vector<uint8_t> data;  // the access unit, NAL units with 4-byte big-endian lengths
  std::optional<double> presentationTime;  // seconds
  std::optional<int> pictureWidth;   // the source picture, when the host knows it
  std::optional<int> pictureHeight;
};

}  // namespace vorne
