// Turns cropped captured pictures into H.264 frames in the wire's length-prefixed form.
// One encoder serves one output size and one quality level; the capture makes a new one
// when either changes.
//
// Threads: create() and encode() are called from one thread at a time (the capture queue).
// The encoder has its own output thread, on which every completion runs: once per submitted
// picture, in submission order. The completion is never called with an encoder lock held,
// so it may release the encoder. Releasing the encoder (dropping the last reference) never
// waits for pictures inside it; those are dropped without their completions. Once release
// has returned no completion runs (a completion already running on another thread is
// waited for, never a picture), so a completion must not wait for the thread that releases
// the encoder; handing the result to a queue asynchronously is the intended use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "encoding/CompressionSession.h"
#include "encoding/EncodedFrame.h"
#include "encoding/EncoderError.h"
#include "encoding/StreamQuality.h"
#include "platform/Geometry.h"
#include "platform/PixelBuffer.h"

namespace vorne {

class VideoEncoder {
 public:
  // The encoder produced nothing usable for the picture (dropped, empty, above 2,000,000
  // bytes, or a keyframe without readable parameter sets); the caller should ask for a
  // keyframe next.
  struct NoFrame {
    bool operator==(const NoFrame&) const = default;
  };
  using Outcome = std::variant<EncodedFrame, NoFrame, EncoderError>;
  using Completion = std::function<void(Outcome)>;

  // Nothing on failure, with an EncoderError::setup in `error` (when given).
  static std::shared_ptr<VideoEncoder> create(int width, int height, StreamQuality quality,
                                              EncoderError* error = nullptr);
  // The same with another codec underneath (tests, a hardware encoder). `config` gives the
  // codec settings; its width, height and quality are replaced by the arguments.
  static std::shared_ptr<VideoEncoder> create(int width, int height, StreamQuality quality,
                                              const CompressionSessionFactory& makeSession,
                                              SessionConfig config, EncoderError* error);

  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  StreamQuality quality() const { return quality_; }

  // Rows of an image, top-down: [first, end).
  struct RowRange {
    int first = 0;
    int end = 0;
  };

  // Crops `image` (BGRA) to `rect` (pixel coordinates, origin top-left; clipped to the
  // image), scales the crop to exactly width × height and submits it. `presentationTime`
  // is in seconds and becomes the frame's. An error (EncoderError::frame) means the
  // picture was not submitted and its completion will not be called; otherwise the
  // completion follows on the output thread.
  //
  // `changedRows` is for a caller that redraws the same buffer: it promises that only those
  // rows of `image` may differ from what the same buffer held when it was last given to
  // this encoder (any rows, for a buffer the encoder has not seen). The encoder then keeps
  // the converted picture of each such buffer (a few at most) and converts only the output
  // rows that the changed rows reach. Without it, every picture is converted whole.
  //
  // An empty range promises the buffer is unchanged. When it is also the last picture
  // submitted, with the same rect, and no keyframe is asked for or due, the encoder does not
  // encode it: the frame is a few bytes that repeat the previous picture (for codecs whose
  // stream allows that; see encoding/H264Repeat.h).
  [[nodiscard]] std::optional<EncoderError> encode(
      const PixelBufferRef& image, double presentationTime, bool forceKeyframe, const Rect& rect,
      Completion completion, std::optional<RowRange> changedRows = std::nullopt);

  struct Pipeline;

 private:
  VideoEncoder(int width, int height, StreamQuality quality, std::shared_ptr<Pipeline> pipeline);

  const int width_;
  const int height_;
  const StreamQuality quality_;
  std::shared_ptr<Pipeline> pipeline_;
  std::thread output_;
};

}  // namespace vorne
