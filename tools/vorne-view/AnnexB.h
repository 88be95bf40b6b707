// H.264 byte-stream helpers: the wire carries access units as NAL units with 4-byte
// big-endian lengths; files and players want Annex B (start codes). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorne::view {

using Bytes = std::vector<uint8_t>;

// The NAL units of a length-prefixed access unit; nothing when a length runs past the end.
std::optional<std::vector<std::span<const uint8_t>>> lengthPrefixedNalUnits(
    std::span<const uint8_t> accessUnit);

// Appends the access unit to `out` with a 4-byte start code before each NAL unit. False
// (and nothing appended) when the access unit is malformed.
bool appendAsAnnexB(std::span<const uint8_t> accessUnit, Bytes& out);

// The NAL units of an Annex B stream (3- or 4-byte start codes), without the start codes.
std::vector<std::span<const uint8_t>> annexBNalUnits(std::span<const uint8_t> stream);

struct AccessUnit {
  bool key = false;
  Bytes data;  // length-prefixed; a keyframe begins with SPS and PPS
};

// Cuts an Annex B H.264 stream into length-prefixed access units the way the host's
// encoder delivers them: access unit delimiters dropped, and every keyframe led by the
// most recent SPS and PPS (inserted when the stream carries them only once).
std::vector<AccessUnit> accessUnitsFromAnnexB(std::span<const uint8_t> stream);

}  // namespace vorne::view
