/*
 * Checks the conversions between the two ways of framing H.264 units: Annex B, with start codes,
 * and units with a four-byte length in front. The tests go from splitting a stream into units,
 * through converting both ways, to grouping units into access units and adding parameter sets for
 * the wire. Refused input shows as an empty optional. The helpers build streams from lists of
 * units, while literal bytes pin the formats themselves.
 */
#include <gtest/gtest.h>

#include "encoding/H264Bitstream.h"

using namespace vorne;
using namespace vorne::h264;
using V = std::vector<uint8_t>;

namespace {
// Turns the units found into vectors, so that they compare byte for byte with the tables.
std::vector<V> copies(const std::vector<Bytes>& units) {
  std::vector<V> out;
  for (auto unit : units) out.emplace_back(unit.begin(), unit.end());
  return out;
}

// Writes the units as they are, without emulation prevention, so a unit passed in must not contain
// a start code itself. {0x68, 9} becomes 0 0 0 1 0x68 9, or one zero less with short start codes.
V annexB(std::initializer_list<V> units, bool longStartCodes = true) {
  V out;
  for (const auto& nal : units) {
    if (longStartCodes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

// Relies on appendLengthPrefixed, which is under test too; the literal bytes in
// RoundTripsWithAnnexB are what fix the layout.
V lengthPrefixed(std::initializer_list<V> units) {
  V out;
  for (const auto& nal : units) appendLengthPrefixed(out, nal);
  return out;
}
}  // namespace

// Zeros before a start code or at the end belong to no unit, nor do bytes before the first start
// code. Two start codes in a row give no empty unit. The 3 in 0 0 3 stays, since splitting does
// not unescape.
TEST(AnnexB, SplitsOnThreeAndFourByteStartCodes) {
  struct Case {
    const char* name;
    V stream;
    std::vector<V> units;
  } cases[] = {
      {"empty", {}, {}},
      {"no start code", {1, 2, 3}, {}},
      {"four-byte", {0, 0, 0, 1, 0x67, 1, 2}, {{0x67, 1, 2}}},
      {"three-byte", {0, 0, 1, 0x68, 9}, {{0x68, 9}}},
      {"mixed, trailing zeros dropped",
       {0, 0, 0, 1, 0x67, 5, 0, 0, 0, 1, 0x68, 6, 0, 0, 1, 0x65, 7, 0},
       {{0x67, 5}, {0x68, 6}, {0x65, 7}}},
      {"leading garbage", {9, 9, 0, 0, 1, 0x41, 3}, {{0x41, 3}}},
      {"emulation prevention kept", {0, 0, 1, 0x41, 0, 0, 3, 1}, {{0x41, 0, 0, 3, 1}}},
      {"empty unit skipped", {0, 0, 1, 0, 0, 1, 0x41}, {{0x41}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(copies(annexBUnits(c.stream)), c.units) << c.name;
  }
}

// Empty data is a valid list of no units, unlike refused data. After the first unit of "short
// header" two bytes remain, too few for a length, so the whole is refused, not just the rest.
TEST(LengthPrefixed, LengthsMustTileTheDataExactly) {
  struct Case {
    const char* name;
    V data;
    std::optional<std::vector<V>> units;
  } cases[] = {
      {"empty", {}, std::vector<V>{}},
      {"one unit", {0, 0, 0, 2, 0x65, 1}, std::vector<V>{{0x65, 1}}},
      {"two units", {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x68}, std::vector<V>{{0x67}, {0x68}}},
      {"length past the end", {0, 0, 0, 3, 0x65, 1}, std::nullopt},
      {"short header", {0, 0, 0, 1, 0x65, 0, 0}, std::nullopt},
      {"zero length", {0, 0, 0, 0}, std::nullopt},
      {"huge length", {0xff, 0xff, 0xff, 0xff, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto units = lengthPrefixedUnits(c.data);
    // Makes sure that both sides have a value or neither has, so c.units can be dereferenced
    // below.
    ASSERT_EQ(units.has_value(), c.units.has_value()) << c.name;
    if (units) {
      EXPECT_EQ(copies(*units), *c.units) << c.name;
    }
  }
}

// The units survive the round trip, but the start codes do not: the three-byte one before 0x68
// comes back with four bytes, so 20 bytes become 21.
TEST(LengthPrefixed, RoundTripsWithAnnexB) {
  const V annexB = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 6};
  const V prefixed = annexBToLengthPrefixed(annexB);
  EXPECT_EQ(prefixed, (V{0, 0, 0, 3, 0x67, 1, 2, 0, 0, 0, 2, 0x68, 3, 0, 0, 0, 4, 0x65, 4, 5, 6}));
  EXPECT_EQ(lengthPrefixedToAnnexB(prefixed),
            (V{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5, 6}));
  // An empty access unit writes nothing; a malformed one is refused whole.
  EXPECT_EQ(lengthPrefixedToAnnexB(V{}), V{});
  EXPECT_EQ(lengthPrefixedToAnnexB(V{0, 0, 0, 9, 1}), std::nullopt);
  // The second unit is well formed, but the zero length before it spoils the whole.
  EXPECT_EQ(lengthPrefixedToAnnexB(V{0, 0, 0, 0, 0, 0, 0, 1, 0x65}), std::nullopt);
}

TEST(AnnexB, CutsAccessUnitsAsTheEncoderDeliversThem) {
  const V delimiter = {0x09, 0xf0};
  const V sps = {0x67, 0x4d, 0x40, 0x1f};
  const V pps = {0x68, 0xee, 0x3c, 0x80};
  const V sei = {0x06, 0x05, 0x01, 0x80};
  const V idr = {0x65, 0x88, 0x84, 0x00, 0x21};
  // The byte after the unit header starts with first_mb_in_slice in Exp-Golomb code, where a
  // leading 1 bit means 0. 0x9a is 1001 1010, so it opens a picture; 0x40 is 0100 0000, whose 010
  // means 1.
  const V slice = {0x41, 0x9a, 0x02};        // first_mb_in_slice 0: a new picture
  const V secondSlice = {0x41, 0x40, 0x11};  // first_mb_in_slice > 0: same picture
  struct Case {
    const char* name;
    V stream;
    std::vector<AccessUnit> expected;
  };
  // Delimiters are dropped, and parameter sets and SEI go with the picture after them. A later
  // keyframe without sets of its own gets the last SPS and PPS again, but not the SEI. Before any
  // sets have been seen a keyframe stays bare, and sets with no picture give no access unit.
  const Case cases[] = {
      {"with delimiters, parameter sets only once",
       annexB({delimiter, sps, pps, sei, idr, delimiter, slice, delimiter, slice, secondSlice,
               delimiter, idr}),
       {{true, lengthPrefixed({sps, pps, sei, idr})},
        {false, lengthPrefixed({slice})},
        {false, lengthPrefixed({slice, secondSlice})},
        {true, lengthPrefixed({sps, pps, idr})}}},
      {"without delimiters, three-byte start codes",
       annexB({sps, pps, sei, idr, slice, slice, secondSlice}, false),
       {{true, lengthPrefixed({sps, pps, sei, idr})},
        {false, lengthPrefixed({slice})},
        {false, lengthPrefixed({slice, secondSlice})}}},
      {"keyframe before any parameter sets",
       annexB({idr, sps, pps, idr}),
       {{true, lengthPrefixed({idr})}, {true, lengthPrefixed({sps, pps, idr})}}},
      {"nothing but parameter sets", annexB({sps, pps}), {}},
      {"empty", {}, {}},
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

TEST(WireAccessUnit, KeyframesCarryTheParameterSetsAndSizesAreBounded) {
  const ParameterSets sets{{0x67, 0x4d, 0, 0x28}, {0x68, 0xee}};
  const V sample = {0, 0, 0, 2, 0x65, 9};
  // Only a keyframe gets the sets, SPS first and then PPS, each with its length; other samples
  // pass unchanged.
  EXPECT_EQ(wireAccessUnit(sample, false, &sets), sample);
  EXPECT_EQ(wireAccessUnit(sample, true, &sets),
            (V{0, 0, 0, 4, 0x67, 0x4d, 0, 0x28, 0, 0, 0, 2, 0x68, 0xee, 0, 0, 0, 2, 0x65, 9}));

  const ParameterSets noPps{{0x67, 1}, {}};
  // Round brackets give 4097 bytes of value 0x67; braces would make a vector of two elements.
  const ParameterSets hugeSps{V(4097, 0x67), {0x68}};
  const ParameterSets largestSps{V(4096, 0x67), {0x68}};
  struct Case {
    const char* name;
    std::size_t sampleBytes;
    bool key;
    const ParameterSets* sets;
    bool frame;
  } cases[] = {
      {"empty sample", 0, false, &sets, false},
      {"largest sample", 2'000'000, false, &sets, true},
      {"one byte too many", 2'000'001, false, &sets, false},
      {"largest keyframe sample", 2'000'000, true, &sets, true},
      {"keyframe without parameter sets", 10, true, nullptr, false},
      {"keyframe without PPS", 10, true, &noPps, false},
      {"SPS above 4096 bytes", 10, true, &hugeSps, false},
      {"SPS of 4096 bytes", 10, true, &largestSps, true},
  };
  for (const auto& c : cases) {
    // Samples filled with 1 are no valid length-prefixed data, so size and sets alone decide here.
    EXPECT_EQ(wireAccessUnit(V(c.sampleBytes, 1), c.key, c.sets).has_value(), c.frame) << c.name;
  }
}

TEST(ParameterSets, FindsTheFirstOfEachAndTheAvcRecord) {
  const V extradata = {0, 0, 0, 1, 0x67, 0x4d, 0x40, 0x28, 0xab, 0, 0, 0, 1, 0x68, 0xee, 0x3c};
  const auto sets = findParameterSets(annexBUnits(extradata));
  ASSERT_TRUE(sets);
  EXPECT_EQ(sets->sequence, (V{0x67, 0x4d, 0x40, 0x28, 0xab}));
  EXPECT_EQ(sets->picture, (V{0x68, 0xee, 0x3c}));
  // The three bytes after 1 repeat those behind the SPS header. The low two bits of 0xff are 3,
  // for four-byte lengths, and the low five of 0xe1 count one SPS. Each set follows its 16-bit
  // length.
  EXPECT_EQ(avcDecoderConfiguration(*sets), (V{1, 0x4d, 0x40, 0x28, 0xff, 0xe1, 0, 5, 0x67, 0x4d,
                                               0x40, 0x28, 0xab, 1, 0, 3, 0x68, 0xee, 0x3c}));
  // An SPS without a PPS is not enough.
  EXPECT_EQ(findParameterSets(annexBUnits(V{0, 0, 1, 0x67, 1})), std::nullopt);
  // A two-byte SPS lacks the three bytes that the record copies.
  EXPECT_EQ(avcDecoderConfiguration({{0x67, 1}, {0x68}}), std::nullopt);
}
