/*
 * Converts H.264 between two ways of framing NAL units, 4-byte lengths and start codes, and cuts a
 * start-code stream into access units. lengthPrefixedNalUnits and annexBNalUnits return spans that
 * point into the caller's input, so that input has to outlive them. appendAsAnnexB builds on the
 * first and accessUnitsFromAnnexB on the second, and both copy the bytes into their output.
 */
#include "AnnexB.h"

namespace vorne::view {
namespace {

// The type is the low five bits of the first byte: 0x65 gives 5 (IDR) and 0x67 gives 7 (SPS). An
// empty unit gives 0, which matches none of the constants below.
constexpr uint8_t nalType(std::span<const uint8_t> nal) { return nal.empty() ? 0 : nal[0] & 0x1F; }

constexpr uint8_t kSlice = 1, kIdr = 5, kSei = 6, kSps = 7, kPps = 8, kDelimiter = 9;

void appendLengthPrefixed(std::span<const uint8_t> nal, Bytes& out) {
  const auto n = static_cast<uint32_t>(nal.size());
  out.insert(out.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  out.insert(out.end(), nal.begin(), nal.end());
}

}  // namespace

std::optional<std::vector<std::span<const uint8_t>>> lengthPrefixedNalUnits(
    std::span<const uint8_t> accessUnit) {
  std::vector<std::span<const uint8_t>> units;
  std::size_t at = 0;
  while (at < accessUnit.size()) {
    if (accessUnit.size() - at < 4) return std::nullopt;
    const uint32_t n = (uint32_t(accessUnit[at]) << 24) | (uint32_t(accessUnit[at + 1]) << 16) |
                       (uint32_t(accessUnit[at + 2]) << 8) | uint32_t(accessUnit[at + 3]);
    at += 4;
    // Compared with the bytes that remain rather than as at + n, so a huge length cannot overflow
    // a sum. A length of 0 passes and yields an empty unit.
    if (n > accessUnit.size() - at) return std::nullopt;
    units.push_back(accessUnit.subspan(at, n));
    at += n;
  }
  return units;
}

bool appendAsAnnexB(std::span<const uint8_t> accessUnit, Bytes& out) {
  const auto units = lengthPrefixedNalUnits(accessUnit);
  if (!units) return false;
  for (const auto& nal : *units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return true;
}

std::vector<std::span<const uint8_t>> annexBNalUnits(std::span<const uint8_t> stream) {
  std::vector<std::span<const uint8_t>> units;
  auto startCodeAt = [&](std::size_t i) {
    return i + 2 < stream.size() && stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1;
  };
  std::size_t i = 0;
  while (i < stream.size() && !startCodeAt(i)) ++i;
  while (i < stream.size()) {
    // In 00 00 00 01 67 42 00 00 01 68 the first match is at index 1, so begin is 4; the next
    // match ends the unit at 6, and 67 42 comes out.
    const std::size_t begin = i + 3;
    std::size_t end = begin;
    while (end < stream.size() && !startCodeAt(end)) ++end;
    std::size_t last = end;
    // Zeros before the next start code belong to it (4-byte form) or are trailing padding.
    while (last > begin && stream[last - 1] == 0) --last;
    if (last > begin) units.push_back(stream.subspan(begin, last - begin));
    i = end;
  }
  return units;
}

std::vector<AccessUnit> accessUnitsFromAnnexB(std::span<const uint8_t> stream) {
  std::vector<AccessUnit> result;
  Bytes sps, pps;
  std::vector<std::span<const uint8_t>> pending;  // NAL units of the access unit being built
  bool pendingHasSlice = false;

  auto finish = [&] {
    // Without a slice there is no picture yet: pending is kept, so leading SPS, PPS or SEI units
    // join the slice that follows. At the end of the stream they are dropped.
    if (!pendingHasSlice) return;
    AccessUnit unit;
    for (const auto& nal : pending) unit.key = unit.key || nalType(nal) == kIdr;
    if (unit.key && !sps.empty() && !pps.empty()) {
      appendLengthPrefixed(sps, unit.data);
      appendLengthPrefixed(pps, unit.data);
    }
    for (const auto& nal : pending) {
      const auto type = nalType(nal);
      if (type == kSps || type == kPps || type == kDelimiter) continue;
      appendLengthPrefixed(nal, unit.data);
    }
    result.push_back(std::move(unit));
    pending.clear();
    pendingHasSlice = false;
  };

  for (const auto& nal : annexBNalUnits(stream)) {
    const auto type = nalType(nal);
    const bool slice = type == kSlice || type == kIdr;
    // first_mb_in_slice is 0 (its ue(v) code is a single 1 bit) at a new picture.
    const bool firstSliceOfPicture = slice && nal.size() > 1 && (nal[1] & 0x80);
    // finish runs before a new SPS or PPS is stored, so the picture being closed is built with the
    // sets that preceded it. A further slice of the same picture has a first_mb_in_slice above 0
    // and stays in pending.
    if (pendingHasSlice &&
        (type == kDelimiter || type == kSps || type == kPps || type == kSei || firstSliceOfPicture))
      finish();
    if (type == kSps) sps.assign(nal.begin(), nal.end());
    if (type == kPps) pps.assign(nal.begin(), nal.end());
    pending.push_back(nal);
    pendingHasSlice = pendingHasSlice || slice;
  }
  finish();
  return result;
}

}  // namespace vorne::view
