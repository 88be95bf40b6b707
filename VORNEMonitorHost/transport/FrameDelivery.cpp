/*
 * Decides the fate of each encoded frame and adapts the encoding pace to the client's
 * acknowledgements. offer() filters by quality, source and keyframe state, then records a sent
 * frame in inFlight_; acknowledge() removes the oldest one and turns its delay into a new window,
 * which canEncodeFrame() applies before the next encode. needsKeyframe_ guards the delta chain:
 * whatever breaks it sets the flag, and only a keyframe that is sent clears it. The source note
 * travels inside status packets, either with a picture format or alone.
 */
#include "transport/FrameDelivery.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace vorne {

bool FrameDelivery::canEncodeFrame(bool admitted) {
  if (!admitted) return false;
  if (inFlight_.size() < static_cast<std::size_t>(encodingWindow_) &&
      (inFlight_.empty() || bytesInFlight_ < encodeBytesThreshold))
    return true;
  // Counts refusals for an admitted client only; calls without one returned above.
  ++throttleTicks_;
  return false;
}

FrameDelivery::Decision FrameDelivery::offer(const EncodedFrame& frame,
                                             const std::optional<Uuid>& generation, bool admitted,
                                             bool timedVideo, double now) {
  Decision decision;
  if (!admitted || frame.quality != quality_) return decision;
  // A frame still arriving from an earlier source carries another generation and is ignored. Until
  // beginSource() is called, only frames without a generation match.
  if (generation != sourceGeneration_) return decision;
  if (!frame.key && waitingForSourceKeyframe_) return decision;

  Wire::VideoStatus status;
  status.quality = rawValue(frame.quality);
  status.width = frame.width;
  status.height = frame.height;
  status.pictureWidth = frame.pictureWidth;
  status.pictureHeight = frame.pictureHeight;
  // While waiting, only a keyframe gets this far, and it ends the wait, so its status leaves the
  // old note out.
  if (!waitingForSourceKeyframe_) status.sourceMessage = sourceMessage_;

  bool statusChanged = false;
  // A new level or coded size invalidates the client's reference pictures, so a delta is held back
  // below until a keyframe comes. A change in just the picture size or the note needs a new status
  // but no keyframe.
  if (!sentFormat_ || sentFormat_->quality != status.quality ||
      sentFormat_->width != status.width || sentFormat_->height != status.height) {
    needsKeyframe_ = true;
    statusChanged = true;
  } else {
    statusChanged = *sentFormat_ != status;
  }

  const std::size_t bytes = frame.data.size();
  // With 1,900,000 bytes in flight, a frame of 150,000 would make 2,050,000 and is dropped. Later
  // deltas may depend on the lost frame, hence the keyframe request. Keyframes are held to the
  // same limits.
  if (inFlight_.size() >= maxFramesInFlight || bytes > maxBytesInFlight ||
      bytesInFlight_ + bytes > maxBytesInFlight) {
    needsKeyframe_ = true;
    ++droppedFrames_;
    decision.outcome = Decision::Outcome::dropped;
    return decision;
  }
  if (!frame.key && needsKeyframe_) return decision;

  // The wait ends only here, after the limits have passed, so a dropped keyframe leaves the source
  // still waiting for one.
  if (waitingForSourceKeyframe_) {
    waitingForSourceKeyframe_ = false;
    sourceMessage_.reset();
  }
  if (statusChanged) {
    decision.statusJson = Wire::encodeVideoStatus(status);
    // Remembered only when encoding succeeded; otherwise the next frame finds a difference and
    // tries again.
    if (decision.statusJson) sentFormat_ = status;
  }
  needsKeyframe_ = false;
  inFlight_.push_back({static_cast<int64_t>(bytes), now});
  bytesInFlight_ += bytes;
  ++sentFrames_;

  decision.outcome = Decision::Outcome::sent;
  decision.timed = timedVideo && frame.presentationTime.has_value();
  if (decision.timed)
    decision.mediaKind = frame.key ? Wire::Kind::timedKeyframe : Wire::Kind::timedDelta;
  else
    decision.mediaKind = frame.key ? Wire::Kind::keyframe : Wire::Kind::delta;
  return decision;
}

std::optional<std::string> FrameDelivery::beginSource(const Uuid& generation,
                                                      const std::optional<std::string>& message,
                                                      bool admitted) {
  sourceGeneration_ = generation;
  waitingForSourceKeyframe_ = true;
  needsKeyframe_ = true;
  return applyNote(message, admitted);
}

std::optional<std::string> FrameDelivery::updateSourceMessage(
    const std::optional<std::string>& message, bool admitted) {
  // Clearing the note waits for the new source's first keyframe.
  if (!message && waitingForSourceKeyframe_) return std::nullopt;
  return applyNote(message, admitted);
}

std::optional<std::string> FrameDelivery::applyNote(const std::optional<std::string>& message,
                                                    bool admitted) {
  if (message == sourceMessage_) return std::nullopt;
  sourceMessage_ = message;
  // Without a client the note is just stored; admit() delivers it to the next one.
  if (!admitted) return std::nullopt;
  if (!sentFormat_) {
    // A cleared note matters only to a client that was shown one.
    if (!message && !sentNoteOnly_) return std::nullopt;
    return noteOnlyStatus();
  }
  // Keeping sentFormat_ in step stops the next offer() from sending the same note again.
  sentFormat_->sourceMessage = message;
  return Wire::encodeVideoStatus(*sentFormat_);
}

std::optional<std::string> FrameDelivery::admit() {
  if (!sourceMessage_) return std::nullopt;
  return noteOnlyStatus();
}

std::optional<std::string> FrameDelivery::noteOnlyStatus() {
  Wire::VideoStatus status;
  status.quality = rawValue(quality_);
  status.width = 0;
  status.height = 0;
  status.sourceMessage = sourceMessage_;
  auto json = Wire::encodeVideoStatus(status);
  if (json) sentNoteOnly_ = true;
  return json;
}

// An acknowledgement names no frame, so it is matched to the oldest one in flight; this relies on
// the client answering in sending order.
void FrameDelivery::acknowledge(bool admitted, double now) {
  if (!admitted || inFlight_.empty()) return;
  const PendingFrame oldest = inFlight_.front();
  inFlight_.pop_front();
  bytesInFlight_ -= static_cast<std::size_t>(oldest.bytes);
  const double delay = std::max(0.0, now - oldest.sentAt);
  if (acknowledgementDelays_.size() >= maxAcknowledgementDelays) acknowledgementDelays_.pop_front();
  acknowledgementDelays_.push_back(delay);

  std::vector<double> sorted(acknowledgementDelays_.begin(), acknowledgementDelays_.end());
  std::sort(sorted.begin(), sorted.end());
  // The index rounds down: with 32 delays it is 31 * 9 / 10 = 27, so a few slow outliers do not
  // widen the window.
  const double p90 = sorted[(sorted.size() - 1) * 9 / 10];
  // A small tolerance so that, e.g., 0.2 s is 6 frames and not 7 (0.2 × 30 is just above 6
  // in doubles).
  const int frames = static_cast<int>(std::ceil(p90 * 30 - 1e-9));
  // The delay in frames at 30 per second, plus two spare: 0.2 s gives 6 + 2 = 8, 0.1 s gives 5 and
  // is raised to 6, 0.5 s gives 17 and is cut to 12.
  encodingWindow_ = std::clamp(frames + 2, minEncodingWindow, maxEncodingWindow);
}

bool FrameDelivery::requestQuality(StreamQuality quality) {
  if (quality == quality_) return false;
  quality_ = quality;
  needsKeyframe_ = true;
  // Forgetting the format makes the first frame of the new level bring its own status. Frames
  // still arriving at the old level are ignored by offer().
  sentFormat_.reset();
  return true;
}

// The chosen quality, the source with its note and the running totals outlive the session.
void FrameDelivery::resetSession() {
  sentFormat_.reset();
  sentNoteOnly_ = false;
  inFlight_.clear();
  bytesInFlight_ = 0;
  acknowledgementDelays_.clear();
  encodingWindow_ = minEncodingWindow;
  needsKeyframe_ = true;
}

std::string FrameDelivery::reportLine() const {
  const int64_t ackMs = acknowledgementDelays_.empty()
                            ? 0
                            : static_cast<int64_t>(acknowledgementDelays_.back() * 1000);
  return "VORNE_SEND sent=" + std::to_string(sentFrames_) +
         " dropped=" + std::to_string(droppedFrames_) +
         " throttled=" + std::to_string(throttleTicks_) +
         " pending=" + std::to_string(inFlight_.size()) +
         " window=" + std::to_string(encodingWindow_) + " ackMs=" + std::to_string(ackMs);
}

}  // namespace vorne
