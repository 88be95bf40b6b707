/*
 * Copies H.264 access units into fragmented MP4 files without decoding them. Files are opened at
 * once, but the header waits for the first keyframe, whose parameter sets and size describe the
 * track. write() then drops the parameter sets the track already holds, turns times into ticks and
 * writes one sample per access unit. When a keyframe brings another picture size, the current file
 * is closed and the per-file state is replaced, so the same keyframe starts the next file. Once
 * finished_ is set, write() refuses further input.
 */
#include "common/Mp4Remuxer.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "encoding/FFmpegHandles.h"
#include "encoding/H264Bitstream.h"

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace vorne {
namespace {

constexpr int kTicksPerSecond = 90000;
// 90000 / 30 = 3000 ticks, a nominal duration given to each sample whatever the real spacing of
// the timestamps.
constexpr int64_t kFrameTicks = kTicksPerSecond / 30;

// Returns false so that a caller can report and leave in one statement.
bool fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

std::string describe(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

// The picture size that the SPS announces, read by libavcodec's H.264 parser.
bool pictureSize(std::span<const uint8_t> lengthPrefixed, int* width, int* height) {
  auto annexB = h264::lengthPrefixedToAnnexB(lengthPrefixed);
  if (!annexB) return false;
  // The parser may read past the end of its input, so zeros are added here and left out of the
  // size passed below.
  annexB->resize(annexB->size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  const ffmpeg::ParserPtr parser(av_parser_init(AV_CODEC_ID_H264));
  const ffmpeg::CodecContextPtr context(avcodec_alloc_context3(nullptr));
  bool found = false;
  if (parser && context) {
    // The buffer holds a whole access unit, so the parser need not look for the start of the next
    // one.
    parser->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    uint8_t* out = nullptr;
    int outSize = 0;
    av_parser_parse2(parser.get(), context.get(), &out, &outSize, annexB->data(),
                     int(annexB->size() - AV_INPUT_BUFFER_PADDING_SIZE), AV_NOPTS_VALUE,
                     AV_NOPTS_VALUE, 0);
    *width = parser->width;
    *height = parser->height;
    found = *width > 0 && *height > 0;
  }
  return found;
}

}  // namespace

// What belongs to one output file. Replacing the whole object resets the start flag, the time
// origin and the tick counter together.
struct Mp4Remuxer::State {
  ffmpeg::OutputFormatPtr format;
  ffmpeg::PacketPtr packet = ffmpeg::makePacket();
  h264::ParameterSets parameterSets;
  bool started = false;
  double firstTime = 0;
  // Lies below the first sample's tick 0, so that sample keeps its time.
  int64_t lastTicks = -1;

  // Opens the file at once, so that a bad path shows before any frame arrives.
  static std::unique_ptr<State> open(const std::string& path, std::string* error) {
    auto state = std::make_unique<State>();
    AVFormatContext* format = nullptr;
    const int status = avformat_alloc_output_context2(&format, nullptr, "mp4", path.c_str());
    // Taken over before the status check, so the context has an owner on the error path too.
    state->format.reset(format);
    if (status < 0 || !state->format || !state->packet) {
      fail(error, "cannot make an MP4 muxer: " + describe(status));
      return nullptr;
    }
    if (const int opened = avio_open(&state->format->pb, path.c_str(), AVIO_FLAG_WRITE);
        opened < 0) {
      fail(error, "cannot write " + path + ": " + describe(opened));
      return nullptr;
    }
    return state;
  }
};

std::unique_ptr<Mp4Remuxer> Mp4Remuxer::create(const std::string& path, std::string* error,
                                               Notice notice) {
  auto state = State::open(path, error);
  if (!state) return nullptr;
  if (!notice) {
    notice = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  }
  return std::unique_ptr<Mp4Remuxer>(new Mp4Remuxer(path, std::move(state), std::move(notice)));
}

// firstPath_ is declared before path_ and so copies the argument before it is moved from; the
// reverse order could leave it empty.
Mp4Remuxer::Mp4Remuxer(std::string path, std::unique_ptr<State> state, Notice notice)
    : firstPath_(path),
      path_(std::move(path)),
      state_(std::move(state)),
      notice_(std::move(notice)) {}

// No error string is passed, so a caller that needs to know whether closing worked must call
// finish() itself.
Mp4Remuxer::~Mp4Remuxer() { finish(); }

std::string Mp4Remuxer::numberedPath(const std::string& path, int index) {
  // Index 2 turns dir/clip.mp4 into dir/clip-2.mp4; 1 or less leaves the path as it is.
  if (index <= 1) return path;
  const std::filesystem::path first(path);
  auto name = first.stem();
  name += "-" + std::to_string(index);
  name += first.extension();
  return (first.parent_path() / name).string();
}

// Sets up the track and writes the header. The size and avcC record must be in place before
// avformat_write_header, as the header contains them.
bool Mp4Remuxer::start(std::span<const uint8_t> accessUnit, std::string* error) {
  const auto units = h264::lengthPrefixedUnits(accessUnit);
  const auto sets = units ? h264::findParameterSets(*units) : std::nullopt;
  const auto record = sets ? h264::avcDecoderConfiguration(*sets) : std::nullopt;
  if (!record) return fail(error, "the first keyframe has no usable SPS and PPS");
  if (!pictureSize(accessUnit, &width_, &height_)) {
    return fail(error, "the first keyframe's SPS gives no picture size");
  }
  AVStream* stream = avformat_new_stream(state_->format.get(), nullptr);
  if (!stream) return fail(error, "cannot add a video track");
  AVCodecParameters* parameters = stream->codecpar;
  parameters->codec_type = AVMEDIA_TYPE_VIDEO;
  parameters->codec_id = AV_CODEC_ID_H264;
  parameters->width = width_;
  parameters->height = height_;
  // Allocated with libavutil because the codec parameters own this buffer and free it with the
  // same allocator.
  parameters->extradata =
      static_cast<uint8_t*>(av_mallocz(record->size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!parameters->extradata) return fail(error, "out of memory");
  std::memcpy(parameters->extradata, record->data(), record->size());
  parameters->extradata_size = int(record->size());
  stream->time_base = AVRational{1, kTicksPerSecond};

  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  const int status = avformat_write_header(state_->format.get(), &options);
  // The muxer leaves the options it did not use in the dictionary, so it is freed on success and
  // failure alike.
  av_dict_free(&options);
  if (status < 0) return fail(error, "cannot write the MP4 header: " + describe(status));
  state_->parameterSets = *sets;
  // Set only after the header is written, since closeFile() takes it as leave to write a trailer.
  state_->started = true;
  return true;
}

bool Mp4Remuxer::write(std::span<const uint8_t> accessUnit, bool key, double presentationTime,
                       std::string* error) {
  if (finished_) return fail(error, "the recording is finished");
  const auto units = h264::lengthPrefixedUnits(accessUnit);
  if (!units || units->empty()) return fail(error, "the access unit is not length-prefixed H.264");
  bool nextFile = false;
  if (state_->started && key) {
    const auto sets = h264::findParameterSets(*units);
    int width = 0, height = 0;
    // The cheap comparison comes first, so a keyframe that repeats the known SPS is not parsed. A
    // new SPS of the same size stays in this file; going from 1920x1080 to 1280x720 moves on.
    nextFile = sets && sets->sequence != state_->parameterSets.sequence &&
               pictureSize(accessUnit, &width, &height) && (width != width_ || height != height_);
    if (nextFile && !continueInNextFile(error)) return false;
  }
  if (!state_->started) {
    if (!key) return true;
    if (!start(accessUnit, error)) return false;
    // Each file counts from its own first keyframe, so its timeline begins at 0.
    state_->firstTime = presentationTime;
  }
  // Sent only after start() has succeeded, when path_, width_ and height_ already describe the new
  // file.
  if (nextFile) {
    notice_("mp4: the picture size changed to " + std::to_string(width_) + "x" +
            std::to_string(height_) + "; the recording continues in " + path_);
  }
  // The track's own parameter sets live in avcC; others stay in the sample.
  std::vector<uint8_t> sample;
  sample.reserve(accessUnit.size());
  for (auto unit : *units) {
    const std::vector<uint8_t> copy(unit.begin(), unit.end());
    if (copy == state_->parameterSets.sequence || copy == state_->parameterSets.picture) continue;
    h264::appendLengthPrefixed(sample, unit);
  }
  // An access unit with nothing but the track's own parameter sets gives no sample and is not
  // counted.
  if (sample.empty()) return true;

  // A frame 0.5 s after the first gets tick 45000. If the next has the same or an earlier time it
  // gets 45001, because the muxer needs increasing timestamps.
  int64_t ticks = std::llround((presentationTime - state_->firstTime) * kTicksPerSecond);
  if (ticks <= state_->lastTicks) ticks = state_->lastTicks + 1;
  state_->lastTicks = ticks;

  AVPacket* packet = state_->packet.get();
  if (av_new_packet(packet, int(sample.size())) < 0) return fail(error, "out of memory");
  std::memcpy(packet->data, sample.data(), sample.size());
  // With pts equal to dts, access units must arrive in presentation order.
  packet->pts = packet->dts = ticks;
  packet->duration = kFrameTicks;
  packet->stream_index = 0;
  if (key) packet->flags |= AV_PKT_FLAG_KEY;
  const int status = av_write_frame(state_->format.get(), packet);
  // av_write_frame leaves the packet with the caller, so the payload is released here, before the
  // status is checked.
  av_packet_unref(packet);
  if (status < 0) return fail(error, "cannot write to " + path_ + ": " + describe(status));
  ++framesWritten_;
  return true;
}

bool Mp4Remuxer::closeFile(std::string* error) {
  int status = 0;
  if (state_->started) status = av_write_trailer(state_->format.get());
  // The file is closed even when the trailer failed, and the trailer's error is then the one
  // reported.
  const int closed = avio_closep(&state_->format->pb);
  if (status < 0 || closed < 0) {
    return fail(error, "cannot finish " + path_ + ": " + describe(status < 0 ? status : closed));
  }
  return true;
}

bool Mp4Remuxer::continueInNextFile(std::string* error) {
  // The recording stops at the first file it cannot finish or start.
  if (!closeFile(error)) {
    finished_ = true;
    return false;
  }
  // Built from the first path, not the current one, so the third file is clip-3.mp4 and not
  // clip-2-3.mp4.
  const std::string next = numberedPath(firstPath_, fileIndex_ + 1);
  auto state = State::open(next, error);
  if (!state) {
    finished_ = true;
    return false;
  }
  // The index, path and state change only once the next file is open.
  ++fileIndex_;
  path_ = next;
  state_ = std::move(state);
  return true;
}

bool Mp4Remuxer::finish(std::string* error) {
  if (finished_) return true;
  // Set before closing, so the trailer is attempted at most once and the destructor does nothing
  // after an explicit finish().
  finished_ = true;
  return closeFile(error);
}

}  // namespace vorne
