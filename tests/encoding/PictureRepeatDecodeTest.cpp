// Repeats spliced into libx264's stream decode, in libavcodec and in OpenH264, to exactly the
// pictures of libx264's stream alone, each repeat a copy of the picture before it.
#include <wels/codec_api.h>

#include <cstring>

#include <gtest/gtest.h>

#include "encoding/CompressionSession.h"
#include "encoding/H264Bitstream.h"
#include "encoding/H264Repeat.h"
#include "tests/encoding/TestPictures.h"

using namespace vorne;
using namespace vorne::pictures;
using V = std::vector<uint8_t>;

namespace {

struct Planes {
  V y, u, v;
  bool operator==(const Planes&) const = default;
};
// gtest finds this by argument-dependent lookup and uses it in failure messages instead of
// printing the contents of y, u and v.
void PrintTo(const Planes& planes, std::ostream* out) { *out << planes.y.size() << " luma bytes"; }

// Owns one decoder handle. decoder_ is null when creation or initialisation failed, and ready()
// must be checked before decodeAll(), which uses the pointer unchecked.
class OpenH264Decoder {
 public:
  OpenH264Decoder() {
    if (WelsCreateDecoder(&decoder_) != 0 || !decoder_) return;
    SDecodingParam param{};
    param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    // Concealment would fill in for damaged slices; with it off, a bad repeat can show up as an
    // error state.
    param.eEcActiveIdc = ERROR_CON_DISABLE;
    if (decoder_->Initialize(&param) != 0) {
      // Destroyed here and set to null so that the destructor does not uninitialise it or destroy
      // it a second time.
      WelsDestroyDecoder(decoder_);
      decoder_ = nullptr;
    }
  }
  ~OpenH264Decoder() {
    if (!decoder_) return;
    decoder_->Uninitialize();
    WelsDestroyDecoder(decoder_);
  }
  bool ready() const { return decoder_ != nullptr; }

  // Every picture of the stream in output order; it may hold one back for reordering, so
  // the stream's end flushes it.
  std::vector<Planes> decodeAll(const std::vector<V>& stream) {
    std::vector<Planes> out;
    unsigned char* planes[3] = {};
    SBufferInfo info{};
    for (std::size_t i = 0; i < stream.size(); ++i) {
      auto annexB = h264::lengthPrefixedToAnnexB(stream[i]);
      if (!annexB) break;
      // Cleared before each call, so that an iBufferStatus of 1 belongs to this call's picture.
      // The planes point into the decoder's own memory, which is why a finished picture is copied
      // out before the next call.
      info = SBufferInfo{};
      const auto state =
          decoder_->DecodeFrameNoDelay(annexB->data(), int(annexB->size()), planes, &info);
      EXPECT_EQ(state, dsErrorFree) << "OpenH264, picture " << i;
      if (state != dsErrorFree) return out;
      if (info.iBufferStatus == 1) out.push_back(copy(planes, info));
    }
    int remaining = 0;
    decoder_->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    for (int i = 0; i < remaining; ++i) {
      info = SBufferInfo{};
      if (decoder_->FlushFrame(planes, &info) != dsErrorFree || info.iBufferStatus != 1) break;
      out.push_back(copy(planes, info));
    }
    return out;
  }

 private:
  static Planes copy(unsigned char* const planes[3], const SBufferInfo& info) {
    const int width = info.UsrData.sSystemBuffer.iWidth;
    const int height = info.UsrData.sSystemBuffer.iHeight;
    Planes out;
    auto copyPlane = [&](const unsigned char* plane, int stride, int w, int h, V& to) {
      to.resize(std::size_t(w) * h);
      // Goes row by row because the decoder's stride may exceed the width; the copy is tightly
      // packed and compares directly with libavcodec's planes.
      for (int row = 0; row < h; ++row)
        std::memcpy(to.data() + std::size_t(row) * w, plane + std::size_t(row) * stride, w);
    };
    copyPlane(planes[0], info.UsrData.sSystemBuffer.iStride[0], width, height, out.y);
    copyPlane(planes[1], info.UsrData.sSystemBuffer.iStride[1], width / 2, height / 2, out.u);
    // OpenH264 gives one stride for both chroma planes, so iStride[1] serves V as well.
    copyPlane(planes[2], info.UsrData.sSystemBuffer.iStride[1], width / 2, height / 2, out.v);
    return out;
  }

  ISVCDecoder* decoder_ = nullptr;
};

// A picture that changes everywhere from one index to the next.
void paint(const PlanarPicture& picture, int index) {
  // Luma at a point moves on by 7 modulo 200 per index: the top left sample is 16 at index 0, 23
  // at 1 and 19 at 29. As 7 and 200 share no factor, a value returns only after 200 pictures.
  for (int y = 0; y < picture.height; ++y) {
    uint8_t* row = picture.planes[0] + std::ptrdiff_t(y) * picture.strides[0];
    for (int x = 0; x < picture.width; ++x)
      row[x] = uint8_t(16 + (x * 3 + y * 2 + index * 7) % 200);
  }
  for (int plane = 1; plane < 3; ++plane) {
    for (int y = 0; y < picture.height / 2; ++y) {
      uint8_t* row = picture.planes[plane] + std::ptrdiff_t(y) * picture.strides[plane];
      for (int x = 0; x < picture.width / 2; ++x)
        row[x] = uint8_t(64 + (x * plane + y + index * 5) % 128);
    }
  }
}

// withRepeats and source grow together: with repeatsAfter {1, 0, 1} there are five samples, and
// source is 0, 0, 1, 2, 2.
struct Streams {
  std::vector<V> encoderOnly;  // libx264's pictures as they came out
  std::vector<V> withRepeats;  // the same, renumbered, with repeats between them
  std::vector<int> source;     // for each picture of withRepeats, its picture in encoderOnly
};

// `repeatsAfter[i]` repeats follow the encoder's picture i; `keyAt` are forced keyframes.
Streams encode(const std::vector<int>& repeatsAfter, const std::vector<int>& keyAt) {
  // Failures use EXPECT and an early return, since gtest's ASSERT macros need a void function.
  // Callers must check the sizes to notice a short result.
  SessionConfig config;
  config.width = 320;
  config.height = 256;
  config.threads = 2;  // two slices, both renumbered
  EncoderError error;
  auto session = makeX264Session(config, &error);
  EXPECT_TRUE(session) << error.errorDescription();
  Streams streams;
  if (!session) return streams;
  auto repeater = h264::PictureRepeater::forStream(session->parameterSets());
  EXPECT_TRUE(repeater) << "libx264's stream leaves no room for repeats";
  if (!repeater) return streams;
  auto picture = session->makePicture(nullptr);
  for (int i = 0; i < int(repeatsAfter.size()); ++i) {
    paint(picture->planes(), i);
    const bool forced = std::find(keyAt.begin(), keyAt.end(), i) != keyAt.end();
    auto out = session->encode(*picture, 1000 + i * 3000, i == 0 || forced);
    // One output per input is required: a picture held back by the encoder would put the repeats
    // after the wrong one.
    EXPECT_EQ(out.size(), 1u) << i;
    if (out.size() != 1) return streams;
    const auto& compressed = out.front();
    EXPECT_TRUE(compressed.key || !forced) << i;
    auto plain = h264::wireAccessUnit(h264::annexBToLengthPrefixed(compressed.annexB),
                                      compressed.key, &session->parameterSets());
    // Pictures pass through here in order, before their repeats are asked for, as repeat()
    // continues the numbering from the last picture and shifts the ones after it.
    const auto renumbered = repeater->renumber(compressed.annexB);
    EXPECT_TRUE(plain && renumbered) << i;
    if (!plain || !renumbered) return streams;
    V sample;
    // Placed ahead of the slices; wireAccessUnit then puts the encoder's sets before it, which
    // gives SPS, PPS, PPS. Sent with the keyframe, it is there before the first repeat refers to
    // it.
    if (compressed.key) h264::appendLengthPrefixed(sample, repeater->pictureParameterSet());
    const auto units = h264::annexBToLengthPrefixed(*renumbered);
    sample.insert(sample.end(), units.begin(), units.end());
    streams.encoderOnly.push_back(*plain);
    streams.withRepeats.push_back(
        *h264::wireAccessUnit(sample, compressed.key, &session->parameterSets()));
    streams.source.push_back(i);
    for (int r = 0; r < repeatsAfter[i]; ++r) {
      V repeat;
      h264::appendLengthPrefixed(repeat, repeater->repeat());
      // 320 by 256 is 320 macroblocks. With a 4-bit frame_num a repeat takes 4 length bytes, 1
      // header byte, 16 header bits, a 17-bit skip run and the stop bit, 10 bytes in all.
      EXPECT_LE(repeat.size(), 16u);
      streams.withRepeats.push_back(std::move(repeat));
      streams.source.push_back(i);
    }
  }
  return streams;
}

std::vector<Planes> decodeWithLibavcodec(const std::vector<V>& stream) {
  TestDecoder decoder;
  std::vector<Planes> out;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    auto picture = decoder.decode(stream[i]);
    EXPECT_TRUE(picture) << "libavcodec, picture " << i;
    if (!picture) break;
    out.push_back({std::move(picture->y), std::move(picture->u), std::move(picture->v)});
  }
  return out;
}

std::vector<Planes> decodeWithOpenH264(const std::vector<V>& stream) {
  // A new decoder for each stream, so that no reference pictures carry over from the stream
  // before.
  OpenH264Decoder decoder;
  EXPECT_TRUE(decoder.ready());
  if (!decoder.ready()) return {};
  return decoder.decodeAll(stream);
}

}  // namespace

TEST(PictureRepeatDecode, RepeatsDecodeToThePictureBeforeThemAndLeaveTheEncodersPicturesExact) {
  // Runs of repeats longer than MaxFrameNum (16), repeats right after an IDR picture and right
  // before one (libx264's own at picture 30 and a forced one), none at all for a while.
  std::vector<int> repeatsAfter(48, 0);
  repeatsAfter[0] = 2;
  repeatsAfter[1] = 1;
  repeatsAfter[3] = 5;
  // 40 repeats in a row take frame_num round its 16 values two and a half times; the 16 after
  // picture 12 go round exactly once.
  repeatsAfter[4] = 40;
  repeatsAfter[5] = 1;
  repeatsAfter[12] = 16;
  repeatsAfter[19] = 3;
  repeatsAfter[20] = 2;
  repeatsAfter[29] = 7;
  repeatsAfter[30] = 1;
  repeatsAfter[47] = 4;
  const auto streams = encode(repeatsAfter, {20});
  ASSERT_EQ(streams.encoderOnly.size(), repeatsAfter.size());

  const auto reference = decodeWithLibavcodec(streams.encoderOnly);
  ASSERT_EQ(reference.size(), streams.encoderOnly.size());
  // If two neighbours looked the same, a repeat of the wrong one would pass unnoticed.
  for (std::size_t i = 1; i < reference.size(); ++i) ASSERT_NE(reference[i], reference[i - 1]);

  struct Decoder {
    const char* name;
    std::vector<Planes> (*decode)(const std::vector<V>&);
  } decoders[] = {{"libavcodec", decodeWithLibavcodec}, {"OpenH264", decodeWithOpenH264}};
  for (const auto& decoder : decoders) {
    // The plain stream comes first: it shows that the decoder agrees exactly with the reference,
    // so a later mismatch points to the repeats or the renumbering.
    EXPECT_EQ(decoder.decode(streams.encoderOnly), reference) << decoder.name;
    const auto decoded = decoder.decode(streams.withRepeats);
    ASSERT_EQ(decoded.size(), streams.withRepeats.size()) << decoder.name;
    for (std::size_t j = 0; j < decoded.size(); ++j) {
      ASSERT_TRUE(decoded[j] == reference[streams.source[j]])
          << decoder.name << ": picture " << j << " is not the encoder's picture "
          << streams.source[j];
    }
  }
}

TEST(PictureRepeatDecode, KeyframesCarryTheRepeatsParameterSetAfterTheEncoders) {
  const auto streams = encode({1, 0, 1}, {});
  ASSERT_EQ(streams.withRepeats.size(), 5u);
  const auto units = h264::lengthPrefixedUnits(streams.withRepeats[0]);
  ASSERT_TRUE(units);
  ASSERT_GE(units->size(), 4u);
  EXPECT_EQ(h264::nalUnitType((*units)[0]), h264::nalSequenceParameterSet);
  EXPECT_EQ(h264::nalUnitType((*units)[1]), h264::nalPictureParameterSet);
  EXPECT_EQ(h264::nalUnitType((*units)[2]), h264::nalPictureParameterSet);
  // An independent parser reads the repeat as the P picture it is meant to be.
  const auto fields = headerFields({streams.withRepeats[0], streams.withRepeats[1]});
  ASSERT_TRUE(fields.count("entropy_coding_mode_flag"));
  // Values come in stream order: 1 (CABAC) from the encoder's PPS, then 0 (CAVLC) from the
  // repeats' one. For the slice fields back() is therefore the repeat, the last slice read; its
  // frame_num of 1 follows the IDR picture's 0.
  EXPECT_EQ(fields.at("entropy_coding_mode_flag"), (std::vector<int64_t>{1, 0}));
  EXPECT_EQ(fields.at("pic_parameter_set_id").back(), 1);
  EXPECT_EQ(fields.at("frame_num").back(), 1);
  EXPECT_EQ(fields.at("slice_type").back(), 0);
  EXPECT_EQ(fields.at("disable_deblocking_filter_idc").back(), 1);
}
