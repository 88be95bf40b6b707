/*
 * Feeds H.264 access units to libavcodec and hands out each resulting frame as a picture that can
 * outlive the decoder. decode() brings its input into Annex B form in a reused, padded buffer,
 * sends it and collects the output through receive(); flush() signals the end of the stream and
 * collects the same way. Decoding failures add to one running count and do not stop the decoder. A
 * picture can then be read plane by plane or converted to BGRA with libswscale.
 */
#include "common/H264Decoder.h"

#include <cerrno>

#include "encoding/FFmpegHandles.h"
#include "encoding/H264Bitstream.h"

namespace vorne {

// Held through a shared_ptr, so copies of a picture share one AVFrame, which is released with the
// last of them.
struct DecodedPicture::Frame {
  ffmpeg::FramePtr frame = ffmpeg::makeFrame();
};

DecodedPicture::DecodedPicture(std::shared_ptr<Frame> frame) : frame_(std::move(frame)) {}

int DecodedPicture::width() const { return frame_->frame->width; }
int DecodedPicture::height() const { return frame_->frame->height; }
bool DecodedPicture::isYuv420() const {
  return frame_->frame->format == AV_PIX_FMT_YUV420P ||
         frame_->frame->format == AV_PIX_FMT_YUVJ420P;
}
// An index outside 0 to 2 gives null here and 0 from stride(), without touching the frame's
// arrays.
const uint8_t* DecodedPicture::plane(int index) const {
  return index >= 0 && index < 3 ? frame_->frame->data[index] : nullptr;
}
int DecodedPicture::stride(int index) const {
  return index >= 0 && index < 3 ? frame_->frame->linesize[index] : 0;
}

PixelBufferRef DecodedPicture::toBGRA() const {
  const AVFrame* f = frame_->frame.get();
  auto out = PixelBuffer::make(f->width, f->height);
  if (!out) return nullptr;
  const ffmpeg::ScaleContextPtr scaler(
      sws_getContext(f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                     AV_PIX_FMT_BGRA, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr));
  SwsContext* context = scaler.get();
  if (!context) return nullptr;
  // Only these two tags select the BT.601 matrix; any other, BT.2020 included, is converted as
  // BT.709.
  const int matrix = f->colorspace == AVCOL_SPC_BT470BG || f->colorspace == AVCOL_SPC_SMPTE170M
                         ? SWS_CS_ITU601
                         : SWS_CS_ITU709;
  // YUVJ420P means full range by its format alone, so it counts even when the range tag is unset.
  const int fullRange = f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P;
  // The 1 after the second table asks for full-range output. Brightness 0 and 1 << 16, which is
  // 1.0 in 16.16 fixed point, leave brightness, contrast and saturation unchanged.
  sws_setColorspaceDetails(context, sws_getCoefficients(matrix), fullRange,
                           sws_getCoefficients(SWS_CS_ITU709), 1, 0, 1 << 16, 1 << 16);
  uint8_t* planes[4] = {out->mutableBytes(), nullptr, nullptr, nullptr};
  int strides[4] = {int(out->bytesPerRow()), 0, 0, 0};
  const int rows = sws_scale(context, f->data, f->linesize, 0, f->height, planes, strides);
  return rows == f->height ? out : nullptr;
}

struct H264Decoder::State {
  ffmpeg::CodecContextPtr context;
  ffmpeg::PacketPtr packet;
  std::vector<uint8_t> scratch;
};

std::unique_ptr<H264Decoder> H264Decoder::create(std::string* error) {
  auto state = std::make_unique<State>();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec) state->context.reset(avcodec_alloc_context3(codec));
  state->packet = ffmpeg::makePacket();
  if (!codec || !state->context || !state->packet) {
    if (error) *error = "libavcodec has no H.264 decoder";
    return nullptr;
  }
  // Pictures come out as soon as they are decoded; slice threads keep that.
  state->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  state->context->thread_type = FF_THREAD_SLICE;
  // 0 lets libavcodec choose the number of threads.
  state->context->thread_count = 0;
  if (const int status = avcodec_open2(state->context.get(), codec, nullptr); status < 0) {
    if (error) *error = "cannot open the H.264 decoder (" + std::to_string(status) + ")";
    return nullptr;
  }
  return std::unique_ptr<H264Decoder>(new H264Decoder(std::move(state)));
}

H264Decoder::H264Decoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
H264Decoder::~H264Decoder() = default;

std::vector<DecodedPicture> H264Decoder::decode(std::span<const uint8_t> accessUnit,
                                                AccessUnitForm form) {
  auto& scratch = state_->scratch;
  if (form == AccessUnitForm::lengthPrefixed) {
    auto annexB = h264::lengthPrefixedToAnnexB(accessUnit);
    if (!annexB || annexB->empty()) {
      ++decodeErrors_;
      return {};
    }
    scratch = std::move(*annexB);
  } else {
    scratch.assign(accessUnit.begin(), accessUnit.end());
  }
  if (scratch.empty()) {
    ++decodeErrors_;
    return {};
  }
  // Taken before the padding is added: a 1000-byte unit is sent as 1000 bytes, while the zeros
  // behind it only cover the decoder's reads past the end.
  const int size = static_cast<int>(scratch.size());
  scratch.resize(scratch.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  AVPacket* packet = state_->packet.get();
  packet->data = scratch.data();
  packet->size = size;
  const int status = avcodec_send_packet(state_->context.get(), packet);
  // The packet only borrows scratch, so its pointer is cleared before a later call can reallocate
  // that buffer.
  packet->data = nullptr;
  packet->size = 0;
  if (status < 0 && status != AVERROR(EAGAIN)) {
    ++decodeErrors_;
    return {};
  }
  auto pictures = receive();
  if (pictures.empty() && state_->context->frame_number == 0) {
    // Nothing decodable yet (no keyframe seen): the stream is not usable from here.
    ++decodeErrors_;
  }
  return pictures;
}

std::vector<DecodedPicture> H264Decoder::flush() {
  // A null packet starts draining. After that a further decode() is refused with AVERROR_EOF and
  // counted as an error.
  avcodec_send_packet(state_->context.get(), nullptr);
  return receive();
}

std::vector<DecodedPicture> H264Decoder::receive() {
  std::vector<DecodedPicture> pictures;
  for (;;) {
    // A new frame for each round, because the previous one now belongs to a returned picture.
    auto frame = std::make_shared<DecodedPicture::Frame>();
    if (!frame->frame) break;
    const int status = avcodec_receive_frame(state_->context.get(), frame->frame.get());
    if (status < 0) {
      if (status != AVERROR(EAGAIN) && status != AVERROR_EOF) ++decodeErrors_;
      break;
    }
    // A picture decoded with errors is still returned, but it is counted.
    if (frame->frame->decode_error_flags) ++decodeErrors_;
    pictures.emplace_back(std::move(frame));
  }
  return pictures;
}

}  // namespace vorne
