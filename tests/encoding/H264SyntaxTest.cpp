/*
 * Checks the H.264 bit-level code and the numbering of spliced repeat pictures against bit
 * strings, exact bytes and small hand-built streams. Helpers write an SPS or a slice field by
 * field with BitWriter, escape the payload and put the header byte in front; frameNumOf goes the
 * other way, from NAL unit to frame_num. The tests climb in layers: bit codes, escaping, parameter
 * sets, the repeat's own bytes and last the renumbering. That last test drives one repeater
 * through a whole sequence, so its calls depend on their order.
 */
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "encoding/H264Repeat.h"
#include "encoding/H264Syntax.h"

using namespace vorne::h264;
using V = std::vector<uint8_t>;

namespace {

// Stops at bitCount() rather than at the end of the bytes, so zero padding in a part-filled last
// byte does not show: after unsignedCode(1) the string is 010, not 01000000.
std::string bitString(const BitWriter& w) {
  std::string out;
  for (std::size_t i = 0; i < w.bitCount(); ++i) {
    out += (w.bytes()[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  }
  return out;
}

// The defaults describe a stream that the repeater accepts. Test cases override single fields by
// name, so changing a default also changes what the cases built from {} expect.
struct SequenceFields {
  uint32_t profile = 77;
  uint32_t id = 0;
  uint32_t log2MaxFrameNumMinus4 = 0;
  uint32_t pocType = 2;
  uint32_t refs = 1;
  uint32_t widthMbs = 40;
  uint32_t heightMbs = 23;
  bool framesOnly = true;
  bool scalingMatrix = false;
};

// An SPS as an encoder writes it, up to frame_mbs_only_flag and a little after.
V sequenceParameterSet(const SequenceFields& f) {
  BitWriter w;
  w.bits(f.profile, 8);
  w.bits(0, 8);
  w.bits(40, 8);
  w.unsignedCode(f.id);
  // Of the profiles used here, only High (100) has these fields; a Main SPS goes straight from the
  // id to log2_max_frame_num_minus4. The scaling flag is written without any lists after it, so
  // such an SPS serves just to be refused.
  if (f.profile == 100) {
    w.unsignedCode(1);  // chroma_format_idc
    w.unsignedCode(0);
    w.unsignedCode(0);
    w.bit(false);
    w.bit(f.scalingMatrix);
  }
  w.unsignedCode(f.log2MaxFrameNumMinus4);
  w.unsignedCode(f.pocType);
  if (f.pocType == 0) w.unsignedCode(2);
  w.unsignedCode(f.refs);
  w.bit(false);
  w.unsignedCode(f.widthMbs - 1);
  // Counted in map units: with framesOnly false a unit covers two macroblock rows, so 17 here is
  // read back as 34.
  w.unsignedCode(f.heightMbs - 1);
  w.bit(f.framesOnly);
  w.bit(true);  // direct_8x8_inference_flag
  w.bit(false);
  w.bit(false);
  w.trailingBits();
  V unit{0x67};
  const auto escaped = escapePayload(w.bytes());
  unit.insert(unit.end(), escaped.begin(), escaped.end());
  return unit;
}

// A slice as an encoder writes it: the header up to frame_num, then payload bytes chosen to
// need emulation prevention.
V slice(uint8_t header, uint32_t frameNum, int log2MaxFrameNum, uint32_t firstMb = 0) {
  BitWriter w;
  w.unsignedCode(firstMb);
  w.unsignedCode(header == 0x65 ? 7 : 5);
  w.unsignedCode(0);
  w.bits(frameNum, log2MaxFrameNum);
  // 32 zero bits hold at least three whole zero bytes at any bit offset, so escaping is forced
  // however long the header before them is.
  w.bits(0, 32);
  w.bits(0x01, 8);
  w.bits(0xabcdef, 24);
  w.bits(0, 16);
  w.trailingBits();
  V unit{header};
  const auto escaped = escapePayload(w.bytes());
  unit.insert(unit.end(), escaped.begin(), escaped.end());
  return unit;
}

uint32_t frameNumOf(Bytes unit, int log2MaxFrameNum) {
  const auto payload = unescapePayload(unit.subspan(1));
  BitReader r(payload);
  r.unsignedCode();
  r.unsignedCode();
  r.unsignedCode();
  // 9999 stands for a failed read. With the 4-bit frame_num of these tests real values end at 15,
  // so the comparison fails instead of passing by chance.
  return r.bits(log2MaxFrameNum).value_or(9999);
}

V annexB(std::initializer_list<V> units) {
  V out;
  for (const auto& unit : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

const V kPictureParameterSet0 = {0x68, 0xce, 0x3c, 0x80};  // ids 0 and 0

}  // namespace

TEST(BitWriter, WritesExpGolombCodesThatReadBack) {
  struct Case {
    int64_t value;
    bool isSigned;
    std::string bits;
  } cases[] = {
      {0, false, "1"},
      {1, false, "010"},
      {2, false, "011"},
      {3, false, "00100"},
      {6, false, "00111"},
      {7, false, "0001000"},
      {8160, false, "0000000000001111111100001"},
      {4294967294, false, std::string(31, '0') + std::string(32, '1')},
      {0, true, "1"},
      {1, true, "010"},
      {-1, true, "011"},
      {2, true, "00100"},
      {-2, true, "00101"},
      {2147483647, true, std::string(31, '0') + std::string(31, '1') + "0"},
      {-2147483647, true, std::string(31, '0') + std::string(32, '1')},
  };
  // The code for n is n + 1 in binary behind one zero fewer than it has digits: 6 becomes 7, or
  // 111, hence 00111. Signed values are first mapped to 2v - 1 when positive and to -2v otherwise,
  // so -2 becomes 4 and is written 00101.
  for (const auto& c : cases) {
    BitWriter w;
    if (c.isSigned) {
      w.signedCode(int32_t(c.value));
    } else {
      w.unsignedCode(uint32_t(c.value));
    }
    // Compared before trailingBits(), whose stop bit and padding would show up in the string.
    EXPECT_EQ(bitString(w), c.bits) << c.value;
    w.trailingBits();
    BitReader r(w.bytes());
    if (c.isSigned) {
      EXPECT_EQ(r.signedCode(), std::optional<int32_t>(int32_t(c.value))) << c.value;
    } else {
      EXPECT_EQ(r.unsignedCode(), std::optional<uint32_t>(uint32_t(c.value))) << c.value;
    }
  }
}

TEST(BitWriter, PacksFieldsMostSignificantBitFirstAndEndsWithTrailingBits) {
  BitWriter w;
  w.bits(0b101, 3);
  w.bit(true);
  w.bits(0xabcd, 16);
  EXPECT_EQ(w.bitCount(), 20u);
  w.trailingBits();
  EXPECT_EQ(w.bytes(), (V{0xba, 0xbc, 0xd8}));
  BitWriter aligned;
  aligned.bits(0xff, 8);
  aligned.trailingBits();  // a whole byte of its own
  EXPECT_EQ(aligned.bytes(), (V{0xff, 0x80}));
}

TEST(BitReader, RefusesWhatRunsPastTheEnd) {
  const V bytes = {0x00, 0x00, 0x00, 0x01};  // 31 zeros, then a one and nothing after it
  EXPECT_FALSE(BitReader(bytes).unsignedCode());
  EXPECT_FALSE(BitReader(V{0x00, 0x00, 0x00, 0x00, 0x80}).unsignedCode());  // 32 zeros
  const V one = {0xf0};
  BitReader r(one);
  EXPECT_EQ(r.bits(4), std::optional<uint32_t>(15));
  // A refused read must not move the position: the next four bits are still the low half of 0xf0.
  // After them nothing is left, and even one bit is refused.
  EXPECT_FALSE(r.bits(5));
  EXPECT_EQ(r.bits(4), std::optional<uint32_t>(0));
  EXPECT_FALSE(r.bits(1));
}

TEST(EmulationPrevention, EscapesEveryStartCodeLookalikeAndUndoesIt) {
  struct Case {
    V payload;
    V escaped;
  } cases[] = {
      {{}, {}},
      {{0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00}},
      {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
      {{0x00, 0x00, 0x02, 0x80}, {0x00, 0x00, 0x03, 0x02, 0x80}},
      {{0x00, 0x00, 0x03}, {0x00, 0x00, 0x03, 0x03}},
      {{0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
      {{0x00, 0x00, 0x00, 0x00, 0x80}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x80}},
      {{0x00, 0x01, 0x00, 0x00}, {0x00, 0x01, 0x00, 0x00, 0x03}},  // cabac_zero_word at the end
      {{0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05},
       {0x12, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x05}},
  };
  // An inserted 03 restarts the count of zeros, so the five zeros of the last case take two of
  // them: 00 00 03 00 00 03 00. A payload that ends in two zeros gets a closing 03 as well.
  for (const auto& c : cases) {
    EXPECT_EQ(escapePayload(c.payload), c.escaped);
    EXPECT_EQ(unescapePayload(c.escaped), c.payload);
  }
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    V payload(1 + random() % 64);
    // About three bytes in four are forced to zero and the rest lie between 0 and 4, so lookalikes
    // come up far more often than in evenly random bytes.
    for (auto& byte : payload) byte = random() % 4 ? 0 : uint8_t(random() % 5);
    payload.back() |= 0x80;  // an RBSP ends with its stop bit
    const auto escaped = escapePayload(payload);
    for (std::size_t i = 2; i < escaped.size(); ++i) {
      // 00 00 03 is allowed, since it is the escape itself; 00 00 followed by 00, 01 or 02 is not.
      ASSERT_FALSE(escaped[i - 2] == 0 && escaped[i - 1] == 0 && escaped[i] <= 2) << round;
    }
    ASSERT_EQ(unescapePayload(escaped), payload) << round;
  }
}

TEST(SequenceParameterSet, ReadsWhatRepeatsNeedAndRefusesTheRest) {
  struct Case {
    const char* name;
    SequenceFields fields;
    std::optional<SequenceFacts> facts;
  } cases[] = {
      {"main, poc 2", {}, SequenceFacts{0, 4, 2, 1, true, false, 40, 23}},
      {"high, wide frame_num, id 3",
       {.profile = 100, .id = 3, .log2MaxFrameNumMinus4 = 5, .widthMbs = 120, .heightMbs = 68},
       SequenceFacts{3, 9, 2, 1, true, false, 120, 68}},
      {"poc 0", {.pocType = 0, .refs = 4}, SequenceFacts{0, 4, 0, 4, true, false, 40, 23}},
      {"fields",
       {.heightMbs = 17, .framesOnly = false},
       SequenceFacts{0, 4, 2, 1, false, false, 40, 34}},
      {"poc 1", {.pocType = 1}, std::nullopt},
      {"scaling matrix", {.profile = 100, .scalingMatrix = true}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readSequenceParameterSet(sequenceParameterSet(c.fields)), c.facts) << c.name;
  }
  auto truncated = sequenceParameterSet({});
  // Leaves the header, three fixed bytes and one byte that holds exactly the codes for id,
  // frame_num length, POC type and references (1, 1, 011, 010). The reader gets that far and runs
  // out before the picture size.
  truncated.resize(5);
  EXPECT_FALSE(readSequenceParameterSet(truncated));
  EXPECT_FALSE(readSequenceParameterSet(kPictureParameterSet0));
  const auto ids = readPictureParameterIds(kPictureParameterSet0);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->id, 0u);
  EXPECT_EQ(ids->sequenceId, 0u);
}

TEST(PictureRepeater, WritesACavlcParameterSetAndAnAllSkipSlice) {
  // pps_id 1, sps_id 0, CAVLC, ..., deblocking_filter_control_present_flag 1.
  EXPECT_EQ(repeatPictureParameterSet(1, 0), (V{0x68, 0x53, 0x8f, 0x20}));
  const SequenceFacts sequence{0, 4, 2, 1, true, false, 120, 68};
  const auto unit = repeatSlice(sequence, 1, 3);
  BitWriter expected;
  expected.bits(0b1'1'010'0011'0'0'0'1'010, 16);  // first mb, P, pps 1, frame_num 3, flags,
  expected.unsignedCode(120 * 68);                // qp delta, no deblocking; one skip run
  expected.trailingBits();
  V bytes{0x41};
  // The expected payload goes in unescaped, because it comes to d1 8a 00 0f f0 c0 and has no two
  // zero bytes in a row.
  bytes.insert(bytes.end(), expected.bytes().begin(), expected.bytes().end());
  EXPECT_EQ(unit, bytes);
}

TEST(PictureRepeater, AcceptsOnlyStreamsWhoseOrderFollowsFrameNum) {
  struct Case {
    const char* name;
    SequenceFields fields;
    bool accepted;
  } cases[] = {
      {"poc 2, one reference", {}, true},
      {"poc 0", {.pocType = 0}, false},
      {"two references", {.refs = 2}, false},
      {"fields", {.framesOnly = false}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PictureRepeater::forStream({sequenceParameterSet(c.fields), kPictureParameterSet0})
                  .has_value(),
              c.accepted)
        << c.name;
  }
  // The PPS must belong to the SPS.
  EXPECT_FALSE(
      PictureRepeater::forStream({sequenceParameterSet({.id = 2}), kPictureParameterSet0}));
  // The repeats' own id differs from the encoder's.
  auto repeater =
      PictureRepeater::forStream({sequenceParameterSet({}), repeatPictureParameterSet(1, 0)});
  ASSERT_TRUE(repeater);
  EXPECT_EQ(readPictureParameterIds(repeater->pictureParameterSet())->id, 0u);
}

TEST(PictureRepeater, NumbersRepeatsAfterTheEncoderAndShiftsItsPicturesUntilTheNextIdr) {
  auto repeater = PictureRepeater::forStream({sequenceParameterSet({}), kPictureParameterSet0});
  ASSERT_TRUE(repeater);
  // There is nothing to repeat until a picture has gone through renumber().
  EXPECT_FALSE(repeater->canRepeat());
  const int bits = 4;
  // The encoder's pictures: frame_num 0 (IDR), 1, 2, ... modulo 16, two slices each.
  auto picture = [&](uint32_t encoderFrameNum, bool idr, bool reference = true) {
    const uint8_t header = idr ? 0x65 : reference ? 0x41 : 0x01;
    return annexB({V{0x06, 0x05, 0x80}, slice(header, encoderFrameNum, bits),
                   slice(header, encoderFrameNum, bits, 120)});
  };
  auto frameNums = [&](const V& stream) {
    std::vector<uint32_t> out;
    for (Bytes unit : annexBUnits(stream)) {
      if (nalUnitType(unit) == nalSliceIdr || nalUnitType(unit) == nalSliceNonIdr)
        out.push_back(frameNumOf(unit, bits));
    }
    return out;
  };
  using N = std::vector<uint32_t>;

  const auto idr = picture(0, true);
  const auto out0 = repeater->renumber(idr);
  ASSERT_TRUE(out0);
  EXPECT_EQ(*out0, idr);  // nothing to shift: the encoder's bytes as they were
  ASSERT_TRUE(repeater->canRepeat());
  EXPECT_EQ(frameNumOf(repeater->repeat(), bits), 1u);
  EXPECT_EQ(frameNumOf(repeater->repeat(), bits), 2u);
  EXPECT_EQ(frameNums(*repeater->renumber(picture(1, false))), (N{3, 3}));
  EXPECT_EQ(frameNums(*repeater->renumber(picture(2, false, false))),
            (N{4, 4}));  // not a reference
  // The picture before was no reference and so did not use up its number: the encoder codes 2
  // again, and both come out as 4.
  EXPECT_EQ(frameNums(*repeater->renumber(picture(2, false))), (N{4, 4}));
  // These 14 repeats take 5 to 18, that is 5 to 15 and then 0, 1 and 2. The shift is now 2 + 14 =
  // 16, which puts the encoder's 3 at 19.
  for (uint32_t i = 5; i < 5 + 14; ++i) EXPECT_EQ(frameNumOf(repeater->repeat(), bits), i % 16);
  EXPECT_EQ(frameNums(*repeater->renumber(picture(3, false))), (N{3, 3}));  // 19 modulo 16
  // The other slices' bytes are untouched apart from frame_num.
  const auto shiftedStream = *repeater->renumber(picture(4, false));
  const auto shifted = annexBUnits(shiftedStream);
  const auto original = picture(4, false);
  const auto originalUnits = annexBUnits(original);
  ASSERT_EQ(shifted.size(), 3u);
  EXPECT_TRUE(std::equal(shifted[0].begin(), shifted[0].end(), originalUnits[0].begin(),
                         originalUnits[0].end()));
  for (int i = 1; i < 3; ++i) {
    const auto a = unescapePayload(shifted[i].subspan(1));
    const auto b = unescapePayload(originalUnits[i].subspan(1));
    // frame_num has a fixed width, so the payload sizes agree once the escapes are removed; the
    // escaped units may differ in length.
    ASSERT_EQ(a.size(), b.size());
    // The second slice's codes take 13, 5 and 1 bits for macroblock 120, type and PPS id, so its
    // 4-bit frame_num ends at bit 23, within the first three bytes.
    EXPECT_TRUE(std::equal(a.begin() + 3, a.end(), b.begin() + 3)) << i;
  }
  // An IDR picture starts the numbering again.
  EXPECT_EQ(frameNums(*repeater->renumber(picture(0, true))), (N{0, 0}));
  EXPECT_EQ(frameNumOf(repeater->repeat(), bits), 1u);
  EXPECT_EQ(frameNums(*repeater->renumber(picture(1, false))), (N{2, 2}));
  // A slice whose header is cut short cannot be renumbered.
  EXPECT_FALSE(repeater->renumber(annexB({V{0x41, 0x00}})));
}
