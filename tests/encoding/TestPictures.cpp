/*
 * Draws repeatable BGRA pictures and reads encoded ones back. TestDecoder turns one
 * length-prefixed access unit at a time into planes, keeping decoder state between calls, so units
 * must arrive in stream order starting at a keyframe. headerFields gets syntax elements by
 * capturing the log of FFmpeg's trace_headers filter, and psnr and rgbFromYuv measure the decoded
 * result.
 */
#include "tests/encoding/TestPictures.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "encoding/FFmpegHandles.h"
#include "encoding/H264Bitstream.h"

extern "C" {
#include <libavutil/log.h>
}

namespace vorne::pictures {
namespace {

// Clips the rectangle to the buffer, so callers may pass one that lies partly or wholly outside.
void fill(PixelBuffer& buffer, int x0, int y0, int w, int h, Rgb c) {
  for (int y = std::max(y0, 0); y < std::min(y0 + h, buffer.height()); ++y) {
    uint8_t* row = buffer.mutableBytes() + std::size_t(y) * buffer.bytesPerRow();
    for (int x = std::max(x0, 0); x < std::min(x0 + w, buffer.width()); ++x) {
      row[4 * x] = c.b;
      row[4 * x + 1] = c.g;
      row[4 * x + 2] = c.r;
      row[4 * x + 3] = 255;
    }
  }
}

}  // namespace

std::vector<Rgb> barColours() {
  return {{255, 255, 255}, {255, 217, 0}, {0, 255, 255}, {0, 255, 0},
          {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
}

PixelBufferRef colourBars(int blockX) {
  auto buffer = PixelBuffer::make(1920, 1080);
  fill(*buffer, 0, 0, 1920, 1080, {0, 0, 0});
  const auto colours = barColours();
  for (int i = 0; i < 8; ++i) fill(*buffer, 240 * i, 0, 240, 790, colours[i]);
  // 95 rows above the bottom edge: top row 1080 - 95 - 95.
  fill(*buffer, blockX, 1080 - 190, 160, 95, {255, 255, 255});
  return buffer;
}

PixelBufferRef movingGradient(int width, int height, int shift) {
  auto buffer = PixelBuffer::make(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = buffer->mutableBytes() + std::size_t(y) * buffer->bytesPerRow();
    for (int x = 0; x < width; ++x) {
      // x and shift enter only as a sum, so raising shift by one moves the picture one pixel left.
      // Values wrap at 256: t = 300 gives blue 44 and red 211, which makes sharp edges.
      const int t = x + y + shift;
      row[4 * x] = uint8_t(t);
      row[4 * x + 1] = uint8_t(t / 2 + y);
      row[4 * x + 2] = uint8_t(255 - (t & 255));
      row[4 * x + 3] = 255;
    }
  }
  return buffer;
}

PixelBufferRef noise(int width, int height, uint32_t seed) {
  auto buffer = PixelBuffer::make(width, height);
  // The C++ standard fixes this generator's sequence, so a seed gives the same draws everywhere.
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    auto* row = buffer->mutableBytes() + std::size_t(y) * buffer->bytesPerRow();
    for (int x = 0; x < width; ++x) {
      const uint32_t value = random();
      std::memcpy(row + 4 * x, &value, 4);
      row[4 * x + 3] = 255;
    }
  }
  return buffer;
}

struct TestDecoder::State {
  ffmpeg::CodecContextPtr context;
  ffmpeg::PacketPtr packet = ffmpeg::makePacket();
  ffmpeg::FramePtr frame = ffmpeg::makeFrame();
};

TestDecoder::TestDecoder() : state_(std::make_unique<State>()) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  state_->context.reset(avcodec_alloc_context3(codec));
  // decode() expects a picture right after each packet. Frame threads would hold pictures back,
  // and the receive call would then find none.
  state_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  state_->context->thread_count = 1;
  avcodec_open2(state_->context.get(), codec, nullptr);
}

TestDecoder::~TestDecoder() = default;

std::optional<DecodedPicture> TestDecoder::decode(std::span<const uint8_t> lengthPrefixed) {
  auto annexB = h264::lengthPrefixedToAnnexB(lengthPrefixed);
  if (!annexB) return std::nullopt;
  // libavcodec may read past the end of its input, so zeroed padding must follow the data. The
  // packet size below leaves it out.
  annexB->resize(annexB->size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  // The packet only borrows this memory, so annexB has to outlive the send call.
  state_->packet->data = annexB->data();
  state_->packet->size = int(annexB->size() - AV_INPUT_BUFFER_PADDING_SIZE);
  if (avcodec_send_packet(state_->context.get(), state_->packet.get()) < 0) return std::nullopt;
  if (avcodec_receive_frame(state_->context.get(), state_->frame.get()) < 0) return std::nullopt;
  const AVFrame* f = state_->frame.get();
  DecodedPicture picture;
  picture.width = f->width;
  picture.height = f->height;
  picture.key = f->key_frame;
  picture.colorPrimaries = f->color_primaries;
  picture.colorTransfer = f->color_trc;
  picture.colorMatrix = f->colorspace;
  picture.colorRange = f->color_range;
  picture.profile = state_->context->profile;
  // Copies row by row because linesize can be larger than the visible width.
  auto copy = [&](int plane, int w, int h, std::vector<uint8_t>& out) {
    out.resize(std::size_t(w) * h);
    for (int y = 0; y < h; ++y) {
      std::memcpy(out.data() + std::size_t(y) * w,
                  f->data[plane] + std::size_t(y) * f->linesize[plane], w);
    }
  };
  copy(0, f->width, f->height, picture.y);
  copy(1, (f->width + 1) / 2, (f->height + 1) / 2, picture.u);
  copy(2, (f->width + 1) / 2, (f->height + 1) / 2, picture.v);
  av_frame_unref(state_->frame.get());
  return picture;
}

namespace {

std::mutex traceMutex;
// The log callback is global to the process and gets no pointer of ours, hence this shared target.
// Null means that lines are discarded.
std::vector<std::string>* traceLines = nullptr;

void collectTrace(void*, int, const char* format, va_list arguments) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, arguments);
  std::lock_guard lock(traceMutex);
  if (traceLines) traceLines->push_back(line);
}

}  // namespace

std::map<std::string, std::vector<int64_t>> headerFields(
    const std::vector<std::vector<uint8_t>>& lengthPrefixedAccessUnits) {
  std::map<std::string, std::vector<int64_t>> fields;
  const AVBitStreamFilter* filter = av_bsf_get_by_name("trace_headers");
  AVBSFContext* allocated = nullptr;
  if (!filter || av_bsf_alloc(filter, &allocated) < 0) return fields;
  const ffmpeg::BitstreamFilterPtr filterContext(allocated);
  AVBSFContext* context = filterContext.get();
  // Must be set before av_bsf_init, since the filter chooses its header parser by codec.
  context->par_in->codec_id = AV_CODEC_ID_H264;
  std::vector<std::string> lines;
  {
    std::lock_guard lock(traceMutex);
    traceLines = &lines;
  }
  av_log_set_callback(collectTrace);
  const auto ownPacket = ffmpeg::makePacket();
  AVPacket* packet = ownPacket.get();
  if (packet && av_bsf_init(context) >= 0) {
    for (const auto& unit : lengthPrefixedAccessUnits) {
      auto annexB = h264::lengthPrefixedToAnnexB(unit);
      if (!annexB || av_new_packet(packet, int(annexB->size())) < 0) continue;
      std::memcpy(packet->data, annexB->data(), annexB->size());
      // A successful send takes over the packet's data; after a failure it is still ours to
      // release.
      if (av_bsf_send_packet(context, packet) < 0) av_packet_unref(packet);
      while (av_bsf_receive_packet(context, packet) == 0) av_packet_unref(packet);
    }
  }
  av_log_set_callback(av_log_default_callback);
  {
    // Taking the lock waits for a callback still adding a line. After this nothing writes to
    // lines, so the loop below reads it without locking.
    std::lock_guard lock(traceMutex);
    traceLines = nullptr;
  }
  // "<bit position>  <name>  <bits> = <value>"
  for (const auto& line : lines) {
    // A line such as "8  profile_idc  01001101 = 77" adds 77 under profile_idc. Lines without a
    // leading number or without " = " are skipped.
    const auto equals = line.rfind(" = ");
    char name[256];
    long long position = 0;
    if (equals == std::string::npos ||
        std::sscanf(line.c_str(), "%lld %255s", &position, name) != 2) {
      continue;
    }
    fields[name].push_back(std::strtoll(line.c_str() + equals + 3, nullptr, 10));
  }
  return fields;
}

// Compares only the common length. Equal or empty input gives 99 instead of infinity; a mean
// squared error of 1 gives 48.1 dB.
double psnr(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  double sum = 0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  const double mse = sum / double(std::max<std::size_t>(n, 1));
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Clamping comes after rounding and before the narrowing. Red as 63, 102, 240 gives r = 0.2146 +
// 0.7874 = 1.002, which rounds to 256 and would wrap to 0; the result is 255, 1, 0.
Rgb rgbFromYuv(int y, int u, int v) {
  const double luma = (y - 16) / 219.0;
  const double cb = (u - 128) / 224.0;
  const double cr = (v - 128) / 224.0;
  const double r = luma + 1.5748 * cr;
  const double g = luma - 0.1873 * cb - 0.4681 * cr;
  const double b = luma + 1.8556 * cb;
  auto byte = [](double value) { return uint8_t(std::clamp(std::lround(value * 255), 0L, 255L)); };
  return {byte(r), byte(g), byte(b)};
}

}  // namespace vorne::pictures
