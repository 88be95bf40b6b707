// The codec underneath VideoEncoder: one H.264 encoder instance with its picture pool.
// libx264 through libavcodec is the one built; a hardware encoder (VA-API through
// libavcodec's h264_vaapi, uploading the same pictures to surfaces) would be another
// implementation of this interface, chosen by the factory passed to VideoEncoder::create.
//
// Threads: makePicture() may be called from any thread; encode() only from the encoder's
// output thread, one picture at a time, in submission order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "encoding/EncoderError.h"
#include "encoding/H264Bitstream.h"
#include "encoding/PictureConverter.h"
#include "encoding/StreamQuality.h"

namespace vorne {

struct SessionConfig {
  int width = 0;
  int height = 0;
  StreamQuality quality = StreamQuality::balanced;
  int frameRate = 30;
  int maxKeyframeInterval = 30;  // frames
  // libx264's speed preset and its slice-thread count (0: the encoder's own choice, see
  // defaultEncoderThreads()).
  std::string preset = "ultrafast";
  int threads = 0;
  // Main profile's CABAC and deblocking filter; off only to measure what they cost (the
  // preset alone turns both off, and the stream then is Constrained Baseline).
  bool cabac = true;
  bool deblocking = true;
  // Bands of each picture converted in parallel before it is submitted (0: see
  // defaultConversionBands()). Used by VideoEncoder, not by the codec.
  int conversionBands = 0;
  // Hands the allocator's free pages back to the system once the encoder is gone (see
  // VideoEncoder.cpp); off only to measure what that saves.
  bool returnMemoryOnRelease = true;
};

// Slice threads for pictures `height` rows high on a machine with `cores` cores: half the
// cores, at most one per fifteen macroblock rows, 1 to 6 (1080p: 4, 720p: 3 on 16 cores).
// Slices keep the latency at one picture (frame threads would add a picture of delay per
// thread).
int defaultEncoderThreads(unsigned cores, int height);

// An output-sized 4:2:0 picture from the session's pool; it returns to the pool when
// destroyed. It may be encoded more than once, its pixels changed in between.
class SessionPicture {
 public:
  virtual ~SessionPicture() = default;
  virtual PlanarPicture planes() = 0;
  // The codec still reads the pixels: they must not be changed.
  virtual bool inUse() const { return false; }
};

// One access unit that came out of the encoder, or its failure.
struct CompressedPicture {
  int64_t presentationTicks = 0;  // as submitted
  int32_t status = 0;             // not 0: the picture failed with this code
  bool key = false;
  std::vector<uint8_t> annexB;  // the picture's NAL units with start codes
};

class CompressionSession {
 public:
  virtual ~CompressionSession() = default;

  // Nothing, with the library's code in `status`, when no picture can be had.
  virtual std::unique_ptr<SessionPicture> makePicture(int32_t* status) = 0;

  // Submits one picture; returns what the encoder gave back so far (for libx264 with
  // zero-latency tuning, exactly this picture). `presentationTicks` are 1/90000 s and
  // strictly increase. The caller keeps the picture; see SessionPicture::inUse().
  virtual std::vector<CompressedPicture> encode(SessionPicture& picture, int64_t presentationTicks,
                                                bool forceKeyframe) = 0;

  // The sequence and picture parameter sets, kept out of band; fixed at creation.
  virtual const h264::ParameterSets& parameterSets() const = 0;
};

using CompressionSessionFactory =
    std::function<std::unique_ptr<CompressionSession>(const SessionConfig&, EncoderError*)>;

// libx264 through libavcodec: Main profile (CABAC, deblocking), zero-latency tuning, slice
// threads, no B-frames, the level's average bit rate b with a VBV that holds every
// one-second window to b/8 + b/16 bytes, BT.709 with sRGB transfer, limited range. Nothing
// on failure, with `error` saying which stage failed.
std::unique_ptr<CompressionSession> makeX264Session(const SessionConfig& config,
                                                    EncoderError* error);

}  // namespace vorne
