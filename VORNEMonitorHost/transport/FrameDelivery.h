// Which encoded frames go to the client and how fast: the status that precedes media, the
// frames in flight and their acknowledgements, the encoding window the capture is held to,
// and the statistics line. Pure bookkeeping, no I/O and no threads: the stream server
// owns one and calls it on its queue, passing whether a client is admitted and the time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "encoding/EncodedFrame.h"
#include "encoding/StreamQuality.h"
#include "platform/Uuid.h"
#include "transport/Wire.h"

namespace vorne {

class FrameDelivery {
 public:
  static constexpr std::size_t maxFramesInFlight = 15;
  static constexpr std::size_t maxBytesInFlight = 2'000'000;
  // canEncodeFrame says no once this much is in flight, so large keyframes do not pile up.
  static constexpr std::size_t encodeBytesThreshold = 1'000'000;
  static constexpr std::size_t maxAcknowledgementDelays = 32;
  static constexpr int minEncodingWindow = 6;
  static constexpr int maxEncodingWindow = 12;

  struct PendingFrame {
    int64_t bytes = 0;  // the frame's data, without any timed prefix
    double sentAt = 0;
  };

  // What to put on the connection for one offered frame, in this order.
  struct Decision {
    enum class Outcome { ignored, dropped, sent };
    Outcome outcome = Outcome::ignored;
    std::optional<std::string> statusJson;  // a status packet before the media
    Wire::Kind mediaKind = Wire::Kind::delta;
    bool timed = false;  // the media carries the frame's presentation time
  };

  bool canEncodeFrame(bool admitted);

  // `admitted`: a client holds the session and a peer exists. `timedVideo`: its hello asked
  // for the timed kinds.
  Decision offer(const EncodedFrame& frame, const std::optional<Uuid>& generation, bool admitted,
                 bool timedVideo, double now);

  // Each returns a status to send at once when the note must reach the client now. Before
  // any picture format has gone out in a session, that status carries the note alone, with
  // a width and height of 0: the client learns what the host waits for, and the picture's
  // own status still comes with its first keyframe.
  std::optional<std::string> beginSource(const Uuid& generation,
                                         const std::optional<std::string>& message, bool admitted);
  std::optional<std::string> updateSourceMessage(const std::optional<std::string>& message,
                                                 bool admitted);

  // A client was just admitted: the note it must see before any picture, if there is one.
  std::optional<std::string> admit();

  // An ack packet, whatever its payload.
  void acknowledge(bool admitted, double now);

  // The client asked for another level. False when it is the current one.
  bool requestQuality(StreamQuality quality);

  // A new session: nothing in flight, window 6, status and keyframe first.
  void resetSession();

  std::string reportLine() const;

  StreamQuality quality() const { return quality_; }
  int encodingWindow() const { return encodingWindow_; }
  bool needsKeyframe() const { return needsKeyframe_; }
  bool waitingForSourceKeyframe() const { return waitingForSourceKeyframe_; }
  const std::optional<Wire::VideoStatus>& sentFormat() const { return sentFormat_; }
  const std::optional<std::string>& sourceMessage() const { return sourceMessage_; }
  const std::deque<PendingFrame>& inFlight() const { return inFlight_; }
  std::size_t bytesInFlight() const { return bytesInFlight_; }
  const std::deque<double>& acknowledgementDelays() const { return acknowledgementDelays_; }
  int64_t sentFrames() const { return sentFrames_; }
  int64_t droppedFrames() const { return droppedFrames_; }
  int64_t throttleTicks() const { return throttleTicks_; }

 private:
  std::optional<std::string> applyNote(const std::optional<std::string>& message, bool admitted);
  std::optional<std::string> noteOnlyStatus();

  StreamQuality quality_ = StreamQuality::balanced;
  std::optional<Wire::VideoStatus> sentFormat_;
  bool sentNoteOnly_ = false;  // this session has had a status without a picture format
  std::optional<std::string> sourceMessage_;
  std::optional<Uuid> sourceGeneration_;
  bool waitingForSourceKeyframe_ = false;
  std::deque<PendingFrame> inFlight_;
  std::size_t bytesInFlight_ = 0;
  std::deque<double> acknowledgementDelays_;
  int encodingWindow_ = minEncodingWindow;
  bool needsKeyframe_ = true;
  int64_t sentFrames_ = 0;
  int64_t droppedFrames_ = 0;
  int64_t throttleTicks_ = 0;
};

}  // namespace vorne
