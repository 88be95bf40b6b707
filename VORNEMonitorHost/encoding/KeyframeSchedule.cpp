#include "encoding/KeyframeSchedule.h"

#include <algorithm>

namespace vorne {

KeyframeSchedule::Decision KeyframeSchedule::submit(double presentationTime, bool requested) {
  const uint64_t index = next_++;
  // Timestamps are uptime seconds at 90 kHz; a microsecond of tolerance keeps a picture
  // exactly one second after the last keyframe from missing the rule by rounding.
  constexpr double kTolerance = 1e-6;
  const bool due = !lastKeyIndex_ || index - *lastKeyIndex_ >= uint64_t(maxFrames_) ||
                   presentationTime - lastKeyTime_ >= maxSeconds_ - kTolerance;
  const bool force = requested || due;
  if (force) noteKeyframe(index, presentationTime);
  return {index, force};
}

void KeyframeSchedule::noteKeyframe(uint64_t index, double presentationTime) {
  if (lastKeyIndex_ && index < *lastKeyIndex_) return;
  lastKeyIndex_ = index;
  lastKeyTime_ = std::max(lastKeyTime_, presentationTime);
}

}  // namespace vorne
