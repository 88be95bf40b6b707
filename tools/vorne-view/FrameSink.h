// Where vorne-view puts what it receives. Recording is one sink; decoding sinks (snapshot,
// MP4, a window) plug in beside it. Called on the viewer's one thread, in arrival order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "transport/Wire.h"

namespace vorne::view {

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual void onStatus(const Wire::VideoStatus&) {}
  // The host admitted this client; media follows.
  virtual void onAccepted() {}
  // A pong came back after this many seconds.
  virtual void onRoundTrip(double) {}
  // One access unit in the wire's length-prefixed form.
  virtual void onAccessUnit(bool key, std::span<const uint8_t> accessUnit,
                            std::optional<double> presentationTime) = 0;
  // Extra fields for the once-a-second figures line ("name=value ..."), or empty.
  virtual std::string figures() { return {}; }
  // The session ended; flush. A message for the user when something went wrong.
  virtual std::optional<std::string> finish() { return std::nullopt; }
};

// Writes the access units as an Annex B H.264 file (start codes instead of lengths), from
// the first keyframe on, so that ffprobe and ffplay read it. Nothing when the file cannot
// be created; `error` says why.
std::unique_ptr<FrameSink> makeAnnexBRecorder(const std::string& path, std::string* error);

}  // namespace vorne::view
