// The level at which the picture is encoded. The client chooses it; every component that
// holds one starts at balanced.
#pragma once

#include <cstdint>
#include <optional>

namespace vorne {

enum class StreamQuality : uint8_t { light = 1, balanced = 2, detail = 3, ultra = 4 };

constexpr StreamQuality kAllStreamQualities[] = {StreamQuality::light, StreamQuality::balanced,
                                                 StreamQuality::detail, StreamQuality::ultra};

// Only 1 to 4 name a level.
constexpr std::optional<StreamQuality> streamQualityFromRaw(uint8_t raw) {
  if (raw < 1 || raw > 4) return std::nullopt;
  return static_cast<StreamQuality>(raw);
}

constexpr uint8_t rawValue(StreamQuality quality) { return static_cast<uint8_t>(quality); }

struct PixelSize {
  int width = 0;
  int height = 0;
  bool operator==(const PixelSize&) const = default;
};

// Bounding box of the encoded picture.
constexpr PixelSize boundingBox(StreamQuality quality) {
  return quality == StreamQuality::light ? PixelSize{1280, 720} : PixelSize{1920, 1080};
}

// Average bit rate in bits per second.
constexpr int64_t averageBitRate(StreamQuality quality) {
  switch (quality) {
    case StreamQuality::light:
      return 2'000'000;
    case StreamQuality::balanced:
      return 5'000'000;
    case StreamQuality::detail:
      return 9'000'000;
    case StreamQuality::ultra:
      return 20'000'000;
  }
  return 5'000'000;
}

// Bytes allowed in any one-second window: b/8 + b/16, one and a half times the average.
constexpr int64_t dataRateLimitBytesPerSecond(StreamQuality quality) {
  const int64_t b = averageBitRate(quality);
  return b / 8 + b / 16;
}

// The even pixel size, at least 16 on each side, that fits width × height into the box
// without enlarging it.
PixelSize fittedSize(double maxWidth, double maxHeight, double width, double height);

}  // namespace vorne
