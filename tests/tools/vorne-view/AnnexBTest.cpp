/*
 * Checks the conversions between two framings of H.264 NAL units: start codes, and four-byte
 * lengths. Two helpers build either framing from the same short units, so input and expected
 * output come from one list. The tests go from length-prefixed data to start codes, from a stream
 * to its single units, and from a stream to whole access units with their key flag.
 */
#include <gtest/gtest.h>

#include "AnnexB.h"

using namespace vorne::view;

namespace {

// The low five bits of the first byte are the NAL type: 0x09 is 9 (delimiter), 0x67 is 7, 0x68 is
// 8, 0x06 is 6, 0x65 is 5 and 0x41 is 1.
const Bytes kDelimiter = {0x09, 0xF0};
const Bytes kSps = {0x67, 0x4D, 0x40, 0x1F};
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};
const Bytes kSei = {0x06, 0x05, 0x01, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes kSlice = {0x41, 0x9A, 0x02};        // first_mb_in_slice 0: a new picture
// The number is Exp-Golomb coded after the header byte: 0x9A starts with bit 1, which is 0, while
// 0x40 starts with 010, which is 1.
const Bytes kSecondSlice = {0x41, 0x40, 0x11};  // first_mb_in_slice > 0: same picture

Bytes annexB(std::initializer_list<Bytes> units, bool longStartCodes = true) {
  Bytes out;
  for (const auto& nal : units) {
    if (longStartCodes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// Lengths are big-endian, so the five bytes of kIdr are preceded by 0, 0, 0, 5.
Bytes lengthPrefixed(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& nal : units) {
    const auto n = static_cast<uint32_t>(nal.size());
    out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

}  // namespace

TEST(AnnexB, LengthPrefixedAccessUnitsBecomeStartCodes) {
  Bytes out;
  ASSERT_TRUE(appendAsAnnexB(lengthPrefixed({kSps, kPps, kIdr}), out));
  EXPECT_EQ(out, annexB({kSps, kPps, kIdr}));

  for (const Bytes& malformed :
       {Bytes{0, 0, 0, 9, 0x65}, Bytes{0, 0, 1}, Bytes{0xFF, 0xFF, 0xFF, 0xFF}}) {
    // The inputs claim nine bytes but hold one, end inside the length, and claim the largest
    // 32-bit length. Bytes already in the output must survive each failure.
    Bytes untouched = {1, 2};
    EXPECT_FALSE(appendAsAnnexB(malformed, untouched));
    EXPECT_EQ(untouched, (Bytes{1, 2}));
  }
  Bytes empty;
  EXPECT_TRUE(appendAsAnnexB({}, empty));
  EXPECT_TRUE(empty.empty());
}

TEST(AnnexB, SplitsNalUnitsOnThreeAndFourByteStartCodes) {
  // The fourth byte of the long start code is an extra zero after kPps, and it must not end up in
  // that unit.
  auto stream = annexB({kSps, kPps}, false);
  const auto more = annexB({kIdr});
  stream.insert(stream.end(), more.begin(), more.end());
  const auto units = annexBNalUnits(stream);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), kSps);
  EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), kPps);
  EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), kIdr);
}

TEST(AnnexB, CutsAccessUnitsAsTheEncoderDeliversThem) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<AccessUnit> expected;
  };
  // Delimiters are dropped from the expected units. The last key picture has no parameter sets of
  // its own in the stream, so the earlier kSps and kPps are expected in front of it. Parameter
  // sets without a picture give no access unit.
  const std::vector<Case> cases = {
      {"with delimiters, parameter sets only once",
       annexB({kDelimiter, kSps, kPps, kSei, kIdr, kDelimiter, kSlice, kDelimiter, kSlice,
               kSecondSlice, kDelimiter, kIdr}),
       {{true, lengthPrefixed({kSps, kPps, kSei, kIdr})},
        {false, lengthPrefixed({kSlice})},
        {false, lengthPrefixed({kSlice, kSecondSlice})},
        {true, lengthPrefixed({kSps, kPps, kIdr})}}},
      {"without delimiters",
       annexB({kSps, kPps, kSei, kIdr, kSlice, kSlice, kSecondSlice}, false),
       {{true, lengthPrefixed({kSps, kPps, kSei, kIdr})},
        {false, lengthPrefixed({kSlice})},
        {false, lengthPrefixed({kSlice, kSecondSlice})}}},
      {"nothing but parameter sets", annexB({kSps, kPps}), {}},
  };
  for (const auto& c : cases) {
    const auto units = accessUnitsFromAnnexB(c.stream);
    ASSERT_EQ(units.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(units[i].key, c.expected[i].key) << c.name << " #" << i;
      EXPECT_EQ(units[i].data, c.expected[i].data) << c.name << " #" << i;
    }
  }
}
