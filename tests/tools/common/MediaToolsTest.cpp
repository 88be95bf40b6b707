/*
 * Checks decoding, MP4 recording and PNG writing by sending synthetic colour bars through the real
 * encoder and reading the results back. encodedBars supplies the access units; the decoder tests
 * decode them directly, while the remuxer tests write them to an MP4, reopen it through
 * libavformat and decode its samples again. An avcC track keeps its parameter sets outside the
 * samples, so withParameterSets puts them before the first sample of each file. Output goes into a
 * directory named after the process ID, which the tests that write there remove as their last
 * step.
 */
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <png.h>

#include "common/H264Decoder.h"
#include "common/Mp4Remuxer.h"
#include "common/PngWriter.h"
#include "encoding/FFmpegHandles.h"
#include "encoding/H264Bitstream.h"
#include "encoding/VideoEncoder.h"
#include "tests/encoding/TestPictures.h"

using namespace vorne;
using namespace vorne::pictures;

namespace {

// The host's bars, scaled to 960 × 540 (or another size) by the encoder, as the stream
// carries them.
std::vector<EncodedFrame> encodedBars(int count, int width = 960, int height = 540,
                                      double start = 5.0) {
  // Each call has an encoder of its own, so its run is a separate stream with its own size and
  // start time and can be appended to another run.
  auto encoder = VideoEncoder::create(width, height, StreamQuality::balanced);
  EXPECT_TRUE(encoder);
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<EncodedFrame> frames;
  for (int i = 0; i < count; ++i) {
    auto bars = colourBars(i * 20);
    // Timestamps advance by 1/30 second from start. The flag is true at index 35 alone, so the
    // 45-frame run sets it once and the shorter runs not at all.
    auto error = encoder->encode(bars, start + i / 30.0, i == 35, Rect(0, 0, 1920, 1080),
                                 [&](VideoEncoder::Outcome outcome) {
                                   std::lock_guard lock(mutex);
                                   // std::get throws if the outcome holds anything but a frame, so
                                   // another outcome cannot slip through as a picture. The lock is
                                   // needed because outcomes can arrive while the calling thread
                                   // is still submitting or already waiting.
                                   frames.push_back(std::get<EncodedFrame>(outcome));
                                   changed.notify_all();
                                 });
    EXPECT_EQ(error, std::nullopt);
  }
  std::unique_lock lock(mutex);
  // The predicate is tested under the lock, so frames delivered before the wait starts still
  // count. After 60 seconds the vector is returned as it is, and a size below count tells the
  // caller that some did not arrive.
  changed.wait_for(lock, std::chrono::seconds(60), [&] { return int(frames.size()) == count; });
  return frames;
}

// The directory is created on every call, so a test can ask for a path after an earlier one has
// removed the whole directory. The process ID keeps test processes that run at the same time
// apart.
std::filesystem::path scratchFile(const std::string& name) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("vorne-media-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

// `sample` with the SPS and PPS of an avcC record (one of each) in front, length-prefixed
// as the sample's own units: what a decoder needs before an MP4 track's first sample.
std::vector<uint8_t> withParameterSets(const std::vector<uint8_t>& avcc,
                                       const std::vector<uint8_t>& sample) {
  // Lengths in the record are 16-bit big-endian, and the shift binds tighter than the OR. With
  // bytes 6 and 7 holding 0 and 25, the SPS fills bytes 8 to 32, byte 33 is the PPS count, the PPS
  // length is at 34 and its data starts at 36. The caller must pass a complete record.
  const std::size_t spsLength = avcc[6] << 8 | avcc[7];
  const std::size_t ppsOffset = 8 + spsLength + 1;
  const std::size_t ppsLength = avcc[ppsOffset] << 8 | avcc[ppsOffset + 1];
  std::vector<uint8_t> out;
  h264::appendLengthPrefixed(out, {avcc.data() + 8, spsLength});
  h264::appendLengthPrefixed(out, {avcc.data() + ppsOffset + 2, ppsLength});
  out.insert(out.end(), sample.begin(), sample.end());
  return out;
}

struct Bgr {
  int r, g, b;
};
Bgr pixel(const PixelBuffer& picture, int x, int y) {
  const auto pixels = picture.lockReadOnly();
  // Pixels are four bytes in the order B, G, R, A, so red is read from p[2]. The lock object has
  // to outlive the reads through p.
  const uint8_t* p = pixels.row(y) + 4 * x;
  return {p[2], p[1], p[0]};
}

}  // namespace

TEST(H264Decoder, DecodesBothFormsToTheBarsColours) {
  const auto frames = encodedBars(10);
  ASSERT_EQ(frames.size(), 10u);
  // Each form gets a fresh decoder, so the second pass cannot lean on parameter sets or reference
  // pictures left from the first.
  for (auto form : {AccessUnitForm::lengthPrefixed, AccessUnitForm::annexB}) {
    auto decoder = H264Decoder::create();
    ASSERT_TRUE(decoder);
    int pictures = 0;
    std::optional<vorne::DecodedPicture> last;
    for (const auto& frame : frames) {
      std::vector<uint8_t> data = frame.data;
      if (form == AccessUnitForm::annexB) data = *h264::lengthPrefixedToAnnexB(frame.data);
      auto decoded = decoder->decode(data, form);
      ASSERT_EQ(decoded.size(), 1u) << "one picture per access unit";
      ++pictures;
      last = decoded[0];
    }
    EXPECT_EQ(pictures, 10);
    EXPECT_EQ(decoder->decodeErrors(), 0);
    ASSERT_TRUE(last->isYuv420());
    EXPECT_EQ(last->width(), 960);
    EXPECT_EQ(last->height(), 540);
    const auto bgra = last->toBGRA();
    ASSERT_TRUE(bgra);
    const auto colours = barColours();
    for (int bar = 0; bar < 8; ++bar) {
      // Eight bars across 960 pixels are 120 wide each, so this samples their centres: 60 for bar
      // 0, 900 for bar 7. The tolerance of 8 absorbs lossy coding and the conversion from YUV.
      const auto p = pixel(*bgra, 120 * bar + 60, 200);
      EXPECT_NEAR(p.r, colours[bar].r, 8) << "bar " << bar;
      EXPECT_NEAR(p.g, colours[bar].g, 8) << "bar " << bar;
      EXPECT_NEAR(p.b, colours[bar].b, 8) << "bar " << bar;
    }
  }
}

// All cases share one decoder, and their order matters: the delta frame has to come before the
// keyframe is decoded, or it would have a reference. The first case announces a unit of 9 bytes
// but only 2 follow. Each bad input must return no picture and raise the error count by exactly
// one.
TEST(H264Decoder, CountsMalformedAndUndecodableAccessUnits) {
  const auto frames = encodedBars(3);
  auto decoder = H264Decoder::create();
  ASSERT_TRUE(decoder);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
  } cases[] = {
      {"lengths that do not tile", {0, 0, 0, 9, 0x65, 1}},
      {"empty", {}},
      {"a delta before any keyframe", frames[1].data},
  };
  int expected = 0;
  for (const auto& c : cases) {
    EXPECT_TRUE(decoder->decode(c.data).empty()) << c.name;
    EXPECT_EQ(decoder->decodeErrors(), ++expected) << c.name;
  }
  // The stream recovers at the keyframe.
  EXPECT_EQ(decoder->decode(frames[0].data).size(), 1u);
  // A good keyframe leaves the count where it was; errors are neither reset nor added.
  EXPECT_EQ(decoder->decodeErrors(), expected);
}

TEST(Mp4Remuxer, RecordsTheStreamWithoutReencoding) {
  const auto frames = encodedBars(45);
  ASSERT_EQ(frames.size(), 45u);
  const auto path = scratchFile("bars.mp4");
  std::string error;
  {
    // The inner scope destroys the remuxer before the file is opened for reading, so the checks
    // below see a finished file.
    auto remuxer = Mp4Remuxer::create(path.string(), &error);
    ASSERT_TRUE(remuxer) << error;
    // A delta ahead of the first keyframe is skipped.
    ASSERT_TRUE(remuxer->write(frames[1].data, false, 4.9, &error)) << error;
    for (const auto& frame : frames) {
      ASSERT_TRUE(remuxer->write(frame.data, frame.key, *frame.presentationTime, &error)) << error;
    }
    // There were 46 successful writes, but the delta ahead of the keyframe is accepted without
    // being counted.
    EXPECT_EQ(remuxer->framesWritten(), 45);
    EXPECT_EQ(remuxer->width(), 960);
    EXPECT_EQ(remuxer->height(), 540);
    // Empty data is refused, and the recording can still be finished afterwards.
    EXPECT_FALSE(remuxer->write({}, false, 9, &error));
    ASSERT_TRUE(remuxer->finish(&error)) << error;
  }

  AVFormatContext* opened = nullptr;
  ASSERT_EQ(avformat_open_input(&opened, path.c_str(), nullptr, nullptr), 0);
  // From here the handle closes the input, also when a failed assertion leaves the test early.
  const ffmpeg::InputFormatPtr owned(opened);
  AVFormatContext* format = owned.get();
  ASSERT_GE(avformat_find_stream_info(format, nullptr), 0);
  ASSERT_EQ(format->nb_streams, 1u);
  const AVCodecParameters* parameters = format->streams[0]->codecpar;
  EXPECT_EQ(parameters->codec_id, AV_CODEC_ID_H264);
  EXPECT_EQ(parameters->width, 960);
  EXPECT_EQ(parameters->height, 540);
  ASSERT_GT(parameters->extradata_size, 0);
  EXPECT_EQ(parameters->extradata[0], 1) << "avcC record";

  // Samples are the stream's pictures: same count, keyframes where they were, and they
  // decode to pictures with the avcC parameter sets in front.
  std::vector<uint8_t> avcc(parameters->extradata,
                            parameters->extradata + parameters->extradata_size);
  const auto ownedPacket = ffmpeg::makePacket();
  AVPacket* packet = ownedPacket.get();
  std::vector<bool> keys;
  auto decoder = H264Decoder::create();
  while (av_read_frame(format, packet) >= 0) {
    // The key is stored before the size test below, so a size of 1 means the first sample.
    keys.push_back(packet->flags & AV_PKT_FLAG_KEY);
    std::vector<uint8_t> sample(packet->data, packet->data + packet->size);
    if (keys.size() == 1) {
      // The first sample has no parameter sets of its own: put the avcC ones in front.
      sample = withParameterSets(avcc, sample);
    }
    EXPECT_EQ(decoder->decode(sample).size(), 1u) << "sample " << keys.size();
    av_packet_unref(packet);
  }
  ASSERT_EQ(keys.size(), 45u);
  // Matches positions as well as the number of keyframes, including any later one inside the
  // 45-frame run.
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], frames[i].key) << i;
  EXPECT_EQ(decoder->decodeErrors(), 0);
  std::filesystem::remove_all(path.parent_path());
}

// What a player finds in an MP4 file: the track's size, and how its samples decode with
// the avcC parameter sets in front of the first.
struct Mp4Contents {
  int width = 0, height = 0;
  int samples = 0, pictures = 0, decodeErrors = 0;
};
// If the file cannot be opened, the result stays all zero, so the caller's comparisons fail rather
// than the reader crashing.
Mp4Contents readMp4(const std::filesystem::path& path) {
  Mp4Contents contents;
  AVFormatContext* opened = nullptr;
  if (avformat_open_input(&opened, path.c_str(), nullptr, nullptr) != 0) return contents;
  const ffmpeg::InputFormatPtr owned(opened);
  AVFormatContext* format = owned.get();
  const AVCodecParameters* parameters = format->streams[0]->codecpar;
  contents.width = parameters->width;
  contents.height = parameters->height;
  const std::vector<uint8_t> avcc(parameters->extradata,
                                  parameters->extradata + parameters->extradata_size);
  auto decoder = H264Decoder::create();
  const auto ownedPacket = ffmpeg::makePacket();
  AVPacket* packet = ownedPacket.get();
  // The size test protects withParameterSets, which reads bytes 6 and 7 at once. Without a usable
  // record no sample is read and the sample count stays 0.
  while (avcc.size() > 8 && av_read_frame(format, packet) >= 0) {
    std::vector<uint8_t> sample(packet->data, packet->data + packet->size);
    if (contents.samples++ == 0) {
      sample = withParameterSets(avcc, sample);
    }
    for (const auto& picture : decoder->decode(sample)) {
      ++contents.pictures;
      EXPECT_EQ(picture.width(), contents.width) << path;
      EXPECT_EQ(picture.height(), contents.height) << path;
    }
    av_packet_unref(packet);
  }
  contents.decodeErrors = decoder->decodeErrors();
  return contents;
}

// The three runs last from 5.0 to about 5.63, 6.0 to 6.47 and 7.0 to 7.3 seconds, so timestamps
// keep rising across the size changes. Going back to 960 × 540 must open a third file, not reopen
// the first.
TEST(Mp4Remuxer, ANewPictureSizeContinuesInTheNextNumberedFile) {
  // 960 × 540, then the client asks for another level: 640 × 360, then back again.
  std::vector<EncodedFrame> stream = encodedBars(20);
  for (const auto& frame : encodedBars(15, 640, 360, 6.0)) stream.push_back(frame);
  for (const auto& frame : encodedBars(10, 960, 540, 7.0)) stream.push_back(frame);
  ASSERT_EQ(stream.size(), 45u);
  const auto path = scratchFile("sizes.mp4");
  std::vector<std::string> notices;
  std::string error;
  {
    auto remuxer = Mp4Remuxer::create(path.string(), &error,
                                      [&](const std::string& line) { notices.push_back(line); });
    ASSERT_TRUE(remuxer) << error;
    for (const auto& frame : stream) {
      ASSERT_TRUE(remuxer->write(frame.data, frame.key, *frame.presentationTime, &error)) << error;
    }
    // The count runs across all the files, 20 + 15 + 10, whereas path and size describe the one
    // being written now.
    EXPECT_EQ(remuxer->framesWritten(), 45);
    EXPECT_EQ(remuxer->path(), scratchFile("sizes-3.mp4").string());
    EXPECT_EQ(remuxer->width(), 960);
    ASSERT_TRUE(remuxer->finish(&error)) << error;
  }
  // Two notices for three files: the first file opens without one.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_NE(notices[0].find("640x360"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("sizes-2.mp4"), std::string::npos) << notices[0];
  EXPECT_NE(notices[1].find("sizes-3.mp4"), std::string::npos) << notices[1];

  struct Expected {
    const char* name;
    int width, height, samples;
  } files[] = {
      {"sizes.mp4", 960, 540, 20}, {"sizes-2.mp4", 640, 360, 15}, {"sizes-3.mp4", 960, 540, 10}};
  for (const auto& file : files) {
    const auto contents = readMp4(scratchFile(file.name));
    EXPECT_EQ(contents.width, file.width) << file.name;
    EXPECT_EQ(contents.height, file.height) << file.name;
    EXPECT_EQ(contents.samples, file.samples) << file.name;
    EXPECT_EQ(contents.pictures, file.samples) << file.name << ": every picture plays";
    EXPECT_EQ(contents.decodeErrors, 0) << file.name;
  }
  std::filesystem::remove_all(path.parent_path());
}

TEST(Mp4Remuxer, NumbersTheFilesAfterTheFirst) {
  struct Case {
    const char* path;
    int index;
    const char* expected;
  } cases[] = {
      {"clip.mp4", 1, "clip.mp4"},
      {"clip.mp4", 2, "clip-2.mp4"},
      {"/tmp/rec/take.one.mp4", 12, "/tmp/rec/take.one-12.mp4"},
      {"clip", 3, "clip-3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Mp4Remuxer::numberedPath(c.path, c.index), c.expected) << c.path << " " << c.index;
  }
}

TEST(Mp4Remuxer, RefusesWhatItCannotRecord) {
  std::string error;
  EXPECT_FALSE(Mp4Remuxer::create("/nonexistent-dir/x.mp4", &error));
  EXPECT_NE(error.find("/nonexistent-dir/x.mp4"), std::string::npos) << error;

  const auto path = scratchFile("refused.mp4");
  auto remuxer = Mp4Remuxer::create(path.string(), &error);
  ASSERT_TRUE(remuxer) << error;
  // A keyframe without parameter sets cannot start a track.
  EXPECT_FALSE(remuxer->write(std::vector<uint8_t>{0, 0, 0, 2, 0x65, 1}, true, 0, &error));
  // The unit above is two bytes long and 0x65 has NAL type 5, an IDR slice. There is picture data
  // but no SPS to describe the track, and the message has to say so.
  EXPECT_NE(error.find("SPS"), std::string::npos) << error;
  std::filesystem::remove_all(path.parent_path());
}

TEST(PngWriter, WritesTheLatestPicture) {
  auto picture = colourBars(0);
  const auto path = scratchFile("snapshot.png");
  std::string error;
  ASSERT_TRUE(writePng(path.string(), *picture, &error)) << error;
  // Overwriting replaces the file whole.
  ASSERT_TRUE(writePng(path.string(), *picture, &error)) << error;

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
  image.format = PNG_FORMAT_RGB;
  // PNG_IMAGE_SIZE depends on the format, so the format must be set first; RGB gives three bytes
  // per pixel.
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << image.message;
  EXPECT_EQ(image.width, 1920u);
  EXPECT_EQ(image.height, 1080u);
  // Each bar is 1920 / 8 = 240 pixels wide, so column 360 is the centre of the second one. PNG is
  // lossless, hence the exact values below.
  const uint8_t* yellow = rgb.data() + (400 * 1920 + 360) * 3;
  EXPECT_EQ(yellow[0], 255);
  EXPECT_EQ(yellow[1], 217);
  EXPECT_EQ(yellow[2], 0);

  EXPECT_FALSE(writePng("/nonexistent-dir/x.png", *picture, &error));
  EXPECT_FALSE(error.empty());
  // A buffer in another pixel format has to be refused even though the path is writable.
  auto other = PixelBuffer::make(4, 4, 0, fourCharCode('2', 'v', 'u', 'y'));
  EXPECT_FALSE(writePng(path.string(), *other, &error));
  std::filesystem::remove_all(path.parent_path());
}
