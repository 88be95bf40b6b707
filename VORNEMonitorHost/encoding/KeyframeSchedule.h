// When a picture must be a keyframe: on request, and so that one comes at least every
// `maxFrames` pictures and every `maxSeconds` of presentation time. Encoders count frames by
// themselves but not seconds, which matter when pictures come slower than 30 per second.
//
// Pure logic; the encoder calls it under its own lock.
#pragma once

#include <cstdint>
#include <optional>

namespace vorne {

class KeyframeSchedule {
 public:
  explicit KeyframeSchedule(int maxFrames = 30, double maxSeconds = 1.0)
      : maxFrames_(maxFrames), maxSeconds_(maxSeconds) {}

  struct Decision {
    uint64_t index = 0;  // the picture's position in submission order
    bool forceKeyframe = false;
  };

  // Once per submitted picture, in order.
  Decision submit(double presentationTime, bool requested);

  // The picture at `index` came out as a keyframe (forced or of the encoder's own accord).
  // Pictures submitted after it count from there, even if they were decided already.
  void noteKeyframe(uint64_t index, double presentationTime);

 private:
  int maxFrames_;
  double maxSeconds_;
  uint64_t next_ = 0;
  std::optional<uint64_t> lastKeyIndex_;
  double lastKeyTime_ = 0;
};

}  // namespace vorne
