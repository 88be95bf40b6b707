// libx264 through libavcodec.
#include <algorithm>
#include <cerrno>
#include <string>
#include <thread>

#include "encoding/CompressionSession.h"
#include "encoding/FFmpegHandles.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace vorne {
namespace {

constexpr int kTicksPerSecond = 90000;
constexpr int kRowAlignment = 64;

int aligned(int value) { return (value + kRowAlignment - 1) / kRowAlignment * kRowAlignment; }

struct PictureLayout {
  int width = 0;
  int height = 0;
  int lumaStride = 0;
  int chromaStride = 0;
  int chromaHeight = 0;
  std::size_t bytes() const {
    return std::size_t(lumaStride) * height + 2 * std::size_t(chromaStride) * chromaHeight;
  }
};

class X264Picture final : public SessionPicture {
 public:
  explicit X264Picture(ffmpeg::FramePtr frame) : frame_(std::move(frame)) {}

  PlanarPicture planes() override {
    PlanarPicture picture;
    for (int i = 0; i < 3; ++i) {
      picture.planes[i] = frame_->data[i];
      picture.strides[i] = frame_->linesize[i];
    }
    picture.width = frame_->width;
    picture.height = frame_->height;
    return picture;
  }
  AVFrame* frame() { return frame_.get(); }
  // libavcodec holds a reference for as long as it reads the pixels.
  bool inUse() const override { return !av_buffer_is_writable(frame_->buf[0]); }

 private:
  ffmpeg::FramePtr frame_;
};

class X264Session final : public CompressionSession {
 public:
  X264Session(ffmpeg::CodecContextPtr context, ffmpeg::BufferPoolPtr pool, PictureLayout layout,
              h264::ParameterSets parameterSets, ffmpeg::PacketPtr packet)
      : pool_(std::move(pool)),
        context_(std::move(context)),
        layout_(layout),
        parameterSets_(std::move(parameterSets)),
        packet_(std::move(packet)) {}

  std::unique_ptr<SessionPicture> makePicture(int32_t* status) override {
    auto frame = ffmpeg::makeFrame();
    AVBufferRef* buffer = frame ? av_buffer_pool_get(pool_.get()) : nullptr;
    if (!buffer) {
      if (status) *status = AVERROR(ENOMEM);
      return nullptr;
    }
    frame->buf[0] = buffer;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = layout_.width;
    frame->height = layout_.height;
    frame->data[0] = buffer->data;
    frame->data[1] = frame->data[0] + std::size_t(layout_.lumaStride) * layout_.height;
    frame->data[2] = frame->data[1] + std::size_t(layout_.chromaStride) * layout_.chromaHeight;
    frame->linesize[0] = layout_.lumaStride;
    frame->linesize[1] = frame->linesize[2] = layout_.chromaStride;
    frame->color_primaries = AVCOL_PRI_BT709;
    frame->color_trc = AVCOL_TRC_IEC61966_2_1;
    frame->colorspace = AVCOL_SPC_BT709;
    frame->color_range = AVCOL_RANGE_MPEG;
    return std::make_unique<X264Picture>(std::move(frame));
  }

  std::vector<CompressedPicture> encode(SessionPicture& picture, int64_t presentationTicks,
                                        bool forceKeyframe) override {
    std::vector<CompressedPicture> out;
    auto* own = dynamic_cast<X264Picture*>(&picture);
    if (!own) {
      out.push_back({presentationTicks, AVERROR(EINVAL)});
      return out;
    }
    AVFrame* frame = own->frame();
    frame->pts = presentationTicks;
    // With forced-idr set, an I picture request becomes an IDR picture.
    frame->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // libx264 copies the pixels into its own picture before this returns.
    const int sent = avcodec_send_frame(context_.get(), frame);
    if (sent < 0) {
      out.push_back({presentationTicks, sent});
      return out;
    }
    for (;;) {
      const int received = avcodec_receive_packet(context_.get(), packet_.get());
      if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) break;
      if (received < 0) {
        out.push_back({presentationTicks, received});
        break;
      }
      CompressedPicture compressed;
      compressed.presentationTicks = packet_->pts;
      compressed.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
      compressed.annexB.assign(packet_->data, packet_->data + packet_->size);
      out.push_back(std::move(compressed));
      av_packet_unref(packet_.get());
    }
    return out;
  }

  const h264::ParameterSets& parameterSets() const override { return parameterSets_; }

 private:
  // Before the codec, so that the codec is freed first; pictures still out keep the pool's
  // memory until they come back.
  ffmpeg::BufferPoolPtr pool_;
  ffmpeg::CodecContextPtr context_;
  PictureLayout layout_;
  h264::ParameterSets parameterSets_;
  ffmpeg::PacketPtr packet_;
};

bool fail(EncoderError* error, const char* stage, int code) {
  if (error) *error = EncoderError::setup(stage, code);
  return false;
}

bool configure(AVCodecContext* context, const SessionConfig& config, EncoderError* error) {
  const int64_t bitRate = averageBitRate(config.quality);
  // No one-second window may carry more than b/8 + b/16 bytes. A VBV lets a window carry
  // its buffer plus a second of its maximum rate, so rate b and buffer (limit - b) keep
  // every window within the limit. A one-second buffer at 1.5 b would let the burst after a
  // still picture reach 1.7 times the limit (measured).
  const int64_t limitBits = dataRateLimitBytesPerSecond(config.quality) * 8;
  const int threads = config.threads > 0 ? config.threads
                                         : defaultEncoderThreads(
                                               std::thread::hardware_concurrency(), config.height);
  struct Option {
    const char* name;
    std::string value;
  };
  std::vector<Option> options = {
      {"b", std::to_string(bitRate)},
      {"maxrate", std::to_string(bitRate)},
      {"bufsize", std::to_string(limitBits - bitRate)},
      {"g", std::to_string(config.maxKeyframeInterval)},
      {"bf", "0"},  // B-frames reorder pictures and cost a frame of latency each
      {"profile", "main"},
      {"preset", config.preset},
      {"tune", "zerolatency"},
      {"forced-idr", "1"},
      {"color_primaries", "bt709"},
      {"color_trc", "iec61966-2-1"},
      {"colorspace", "bt709"},
      {"color_range", "tv"},
      {"threads", std::to_string(threads)},
      // libavcodec's default of frame and slice threads turns libx264's slice threads off,
      // and frame threads hold back a picture per thread.
      {"thread_type", "slice"},
      {"flags", "+global_header"},  // SPS and PPS out of band, in front of each keyframe
  };
  // ultrafast turns both off, which leaves a Constrained Baseline stream; libx264 signals
  // Main once CABAC is on. 0:0 is libx264's own filter strength.
  if (config.cabac) options.push_back({"coder", "cabac"});
  if (config.deblocking) options.push_back({"deblock", "0:0"});
  for (const auto& option : options) {
    const int status =
        av_opt_set(context, option.name, option.value.c_str(), AV_OPT_SEARCH_CHILDREN);
    if (status < 0) return fail(error, EncoderStage::configure, status);
  }
  return true;
}

}  // namespace

int defaultEncoderThreads(unsigned cores, int height) {
  // Half the cores leave the rest to the capture, the conversion bands and the server.
  // Slices thinner than about fifteen macroblock rows cost more in waking and joining their
  // threads than they save (measured: 1080p is both fastest and cheapest with 4, 720p with
  // 3) and cost bits at every slice edge.
  const int macroblockRows = (height + 15) / 16;
  return std::clamp(std::min(int(cores / 2), macroblockRows / 15), 1, 6);
}

std::unique_ptr<CompressionSession> makeX264Session(const SessionConfig& config,
                                                    EncoderError* error) {
  // libx264 prints its settings and warnings on standard error; only errors belong there.
  if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);

  // 4:2:0 needs even sides. Checked here because libx264 leaks when it refuses them.
  if (config.width < 2 || config.height < 2 || config.width % 2 || config.height % 2 ||
      config.frameRate < 1) {
    fail(error, EncoderStage::createEncoder, AVERROR(EINVAL));
    return nullptr;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (!codec) {
    fail(error, EncoderStage::createEncoder, AVERROR_ENCODER_NOT_FOUND);
    return nullptr;
  }
  ffmpeg::CodecContextPtr context(avcodec_alloc_context3(codec));
  ffmpeg::PacketPtr packet = ffmpeg::makePacket();
  if (!context || !packet) {
    fail(error, EncoderStage::createEncoder, AVERROR(ENOMEM));
    return nullptr;
  }

  PictureLayout layout;
  layout.width = config.width;
  layout.height = config.height;
  layout.lumaStride = aligned(config.width);
  layout.chromaStride = aligned((config.width + 1) / 2);
  layout.chromaHeight = (config.height + 1) / 2;
  ffmpeg::BufferPoolPtr pool(av_buffer_pool_init(layout.bytes() + kRowAlignment, av_buffer_allocz));
  if (!pool) {
    fail(error, EncoderStage::allocateBuffers, AVERROR(ENOMEM));
    return nullptr;
  }

  context->width = config.width;
  context->height = config.height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = AVRational{1, kTicksPerSecond};
  context->framerate = AVRational{config.frameRate, 1};
  if (!configure(context.get(), config, error)) return nullptr;

  if (const int status = avcodec_open2(context.get(), codec, nullptr); status < 0) {
    fail(error, EncoderStage::createEncoder, status);
    return nullptr;
  }

  const auto units = h264::annexBUnits(
      h264::Bytes(context->extradata, std::size_t(std::max(context->extradata_size, 0))));
  auto parameterSets = h264::findParameterSets(units);
  if (!parameterSets) {
    fail(error, EncoderStage::prepare, AVERROR_INVALIDDATA);
    return nullptr;
  }
  return std::make_unique<X264Session>(std::move(context), std::move(pool), layout,
                                       std::move(*parameterSets), std::move(packet));
}

}  // namespace vorne
