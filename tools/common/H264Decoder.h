// H.264 decoding for the client tools: access units in (the wire's length-prefixed form or
// Annex B), decoded pictures out, with a count of access units that failed to decode.
// Decoding is low-delay (no frame threads), so each access unit gives its own picture.
//
// Thread: one thread at a time per decoder; pictures may be used on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/PixelBuffer.h"

namespace vorne {

enum class AccessUnitForm { lengthPrefixed, annexB };

// One decoded picture. It shares the decoder's frame (no copy) and stays valid on its own.
class DecodedPicture {
 public:
  struct Frame;
  explicit DecodedPicture(std::shared_ptr<Frame> frame);

  int width() const;
  int height() const;
  // True for 8-bit 4:2:0, the form the host sends; plane() and stride() describe it.
  bool isYuv420() const;
  // 0 luma, 1 Cb, 2 Cr.
  const uint8_t* plane(int index) const;
  int stride(int index) const;
  // A BGRA copy with the stream's matrix and range (BT.709 limited range when the stream
  // says nothing); nothing when the conversion fails.
  PixelBufferRef toBGRA() const;

 private:
  std::shared_ptr<Frame> frame_;
};

class H264Decoder {
 public:
  // Nothing, with a reason in `error`, when libavcodec has no H.264 decoder.
  static std::unique_ptr<H264Decoder> create(std::string* error = nullptr);
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // The pictures this access unit completed. A malformed or undecodable access unit adds
  // one to decodeErrors() and gives none; decoding goes on with the next.
  std::vector<DecodedPicture> decode(std::span<const uint8_t> accessUnit,
                                     AccessUnitForm form = AccessUnitForm::lengthPrefixed);
  // Pictures still held by the decoder, at the end of a stream.
  std::vector<DecodedPicture> flush();

  int decodeErrors() const { return decodeErrors_; }

 private:
  struct State;
  explicit H264Decoder(std::unique_ptr<State> state);
  std::vector<DecodedPicture> receive();

  std::unique_ptr<State> state_;
  int decodeErrors_ = 0;
};

}  // namespace vorne
