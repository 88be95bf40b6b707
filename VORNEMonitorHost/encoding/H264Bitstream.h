// Pure helpers for H.264 access units: Annex-B and the wire's length-prefixed form
// (every NAL unit preceded by its length as a 4-byte big-endian integer), parameter sets
// and the data of one encoded picture as the wire carries it. No I/O, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorne::h264 {

using Bytes = std::span<const uint8_t>;

// The largest sample (the encoder's NAL units, length-prefixed) that becomes a frame.
constexpr std::size_t kMaxSampleBytes = 2'000'000;
// The largest parameter set put in front of a keyframe.
constexpr std::size_t kMaxParameterSetBytes = 4096;

enum NalType : int {
  nalSliceNonIdr = 1,
  nalSliceIdr = 5,
  nalSei = 6,
  nalSequenceParameterSet = 7,
  nalPictureParameterSet = 8,
  nalAccessUnitDelimiter = 9,
};

constexpr int nalUnitType(Bytes unit) { return unit.empty() ? -1 : unit[0] & 0x1f; }

// The NAL units of an Annex-B stream (3- or 4-byte start codes), without start codes and
// without the zero bytes that may trail a unit. Bytes before the first start code are
// ignored.
std::vector<Bytes> annexBUnits(Bytes stream);

// The NAL units of a length-prefixed access unit; nothing when the lengths do not tile the
// data exactly or a unit is empty.
std::optional<std::vector<Bytes>> lengthPrefixedUnits(Bytes accessUnit);

void appendLengthPrefixed(std::vector<uint8_t>& out, Bytes unit);
std::vector<uint8_t> annexBToLengthPrefixed(Bytes stream);
// Nothing when the input is not a well-formed length-prefixed access unit.
std::optional<std::vector<uint8_t>> lengthPrefixedToAnnexB(Bytes accessUnit);

struct ParameterSets {
  std::vector<uint8_t> sequence;  // SPS NAL unit, header byte included
  std::vector<uint8_t> picture;   // PPS NAL unit
  bool operator==(const ParameterSets&) const = default;
};

// The first SPS and PPS in `units`; nothing unless both are present and each is 1 to
// kMaxParameterSetBytes long.
std::optional<ParameterSets> findParameterSets(const std::vector<Bytes>& units);

// The wire's data for one picture: for a keyframe length+SPS, length+PPS, then the sample;
// for a delta the sample alone. Nothing for an empty sample, one above kMaxSampleBytes, or
// a keyframe without usable parameter sets.
std::optional<std::vector<uint8_t>> wireAccessUnit(Bytes sample, bool key,
                                                   const ParameterSets* parameterSets);

// One picture of an Annex-B stream, in the form the host's encoder delivers it.
struct AccessUnit {
  bool key = false;
  std::vector<uint8_t> data;  // length-prefixed; a keyframe begins with SPS and PPS
};

// Cuts an Annex-B stream into access units: access unit delimiters dropped, and every
// keyframe led by the most recent SPS and PPS (inserted when the stream carries them only
// once). A picture begins at a delimiter, a parameter set, an SEI or a first slice.
std::vector<AccessUnit> accessUnitsFromAnnexB(Bytes stream);

// The avcC record (ISO/IEC 14496-15) with 4-byte lengths; nothing when the SPS is shorter
// than the four bytes the record copies from it.
std::optional<std::vector<uint8_t>> avcDecoderConfiguration(const ParameterSets& parameterSets);

}  // namespace vorne::h264
