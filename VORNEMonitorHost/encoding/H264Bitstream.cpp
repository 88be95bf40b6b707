/*
 * Splits H.264 data into NAL units, converts between Annex-B and length-prefixed form, and builds
 * wire pictures and decoder configuration from the units. The two splitters return views into the
 * caller's bytes, which must outlive them, while the functions that build output copy what they
 * keep. Malformed length-prefixed input gives nullopt, whereas Annex-B input has no failure result
 * and just yields the units that were found.
 */
#include "encoding/H264Bitstream.h"

namespace vorne::h264 {

std::vector<Bytes> annexBUnits(Bytes stream) {
  std::vector<Bytes> units;
  const std::size_t n = stream.size();
  // Position just after the start code of the unit being collected.
  std::optional<std::size_t> start;
  // Closes the unit in progress at `end`. Trimming zeros also removes the extra leading zero of a
  // 4-byte start code: in 00 00 01 67 AA 00 00 00 01 the match is at the second zero of the later
  // code, and the unit is still 67 AA. Adjacent start codes leave nothing to store.
  auto finish = [&](std::size_t end) {
    if (!start) return;
    while (end > *start && stream[end - 1] == 0) --end;
    if (end > *start) units.push_back(stream.subspan(*start, end - *start));
  };
  std::size_t i = 0;
  while (i + 2 < n) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      finish(i);
      i += 3;
      start = i;
      continue;
    }
    // A zero at i+2 may begin the next start code; otherwise skip past it.
    i += stream[i + 2] > 1 ? 3 : 1;
  }
  // The last unit has no start code after it, so the end of the stream closes it.
  finish(n);
  return units;
}

// Empty input is valid and gives an empty list, not nullopt.
std::optional<std::vector<Bytes>> lengthPrefixedUnits(Bytes accessUnit) {
  std::vector<Bytes> units;
  std::size_t offset = 0;
  while (offset < accessUnit.size()) {
    if (accessUnit.size() - offset < 4) return std::nullopt;
    const uint32_t length =
        uint32_t(accessUnit[offset]) << 24 | uint32_t(accessUnit[offset + 1]) << 16 |
        uint32_t(accessUnit[offset + 2]) << 8 | uint32_t(accessUnit[offset + 3]);
    offset += 4;
    // Comparing with the bytes that remain, rather than adding length to offset, cannot overflow.
    if (length == 0 || length > accessUnit.size() - offset) return std::nullopt;
    units.push_back(accessUnit.subspan(offset, length));
    offset += length;
  }
  return units;
}

// A unit of 261 bytes gets the prefix 00 00 01 05. `unit` must not point into `out`, because
// growing the vector may move its storage.
void appendLengthPrefixed(std::vector<uint8_t>& out, Bytes unit) {
  const auto length = static_cast<uint32_t>(unit.size());
  out.push_back(uint8_t(length >> 24));
  out.push_back(uint8_t(length >> 16));
  out.push_back(uint8_t(length >> 8));
  out.push_back(uint8_t(length));
  out.insert(out.end(), unit.begin(), unit.end());
}

std::vector<uint8_t> annexBToLengthPrefixed(Bytes stream) {
  std::vector<uint8_t> out;
  // A unit behind a 3-byte start code grows by one byte, so the 16 spare bytes cover sixteen such
  // units without reallocation.
  out.reserve(stream.size() + 16);
  for (Bytes unit : annexBUnits(stream)) appendLengthPrefixed(out, unit);
  return out;
}

std::optional<std::vector<uint8_t>> lengthPrefixedToAnnexB(Bytes accessUnit) {
  const auto units = lengthPrefixedUnits(accessUnit);
  if (!units) return std::nullopt;
  std::vector<uint8_t> out;
  // Each 4-byte length becomes a 4-byte start code, so the output is exactly as long as the input.
  out.reserve(accessUnit.size());
  for (Bytes unit : *units) {
    static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::optional<ParameterSets> findParameterSets(const std::vector<Bytes>& units) {
  std::optional<Bytes> sequence;
  std::optional<Bytes> picture;
  for (Bytes unit : units) {
    // The first set of each type wins even if it is oversized; a later usable one does not replace
    // it, and the whole call then returns nullopt.
    if (!sequence && nalUnitType(unit) == nalSequenceParameterSet) sequence = unit;
    if (!picture && nalUnitType(unit) == nalPictureParameterSet) picture = unit;
  }
  auto usable = [](const std::optional<Bytes>& set) {
    return set && !set->empty() && set->size() <= kMaxParameterSetBytes;
  };
  if (!usable(sequence) || !usable(picture)) return std::nullopt;
  return ParameterSets{{sequence->begin(), sequence->end()}, {picture->begin(), picture->end()}};
}

std::optional<std::vector<uint8_t>> wireAccessUnit(Bytes sample, bool key,
                                                   const ParameterSets* parameterSets) {
  // The limit covers the sample alone; the parameter sets of a keyframe come on top, up to 8 + 2 *
  // 4096 bytes.
  if (sample.empty() || sample.size() > kMaxSampleBytes) return std::nullopt;
  // Deltas return before parameterSets is looked at, so it may be null for them.
  if (!key) return std::vector<uint8_t>(sample.begin(), sample.end());
  if (!parameterSets) return std::nullopt;
  const auto& sps = parameterSets->sequence;
  const auto& pps = parameterSets->picture;
  if (sps.empty() || sps.size() > kMaxParameterSetBytes || pps.empty() ||
      pps.size() > kMaxParameterSetBytes) {
    return std::nullopt;
  }
  std::vector<uint8_t> data;
  data.reserve(8 + sps.size() + pps.size() + sample.size());
  appendLengthPrefixed(data, sps);
  appendLengthPrefixed(data, pps);
  data.insert(data.end(), sample.begin(), sample.end());
  return data;
}

std::vector<AccessUnit> accessUnitsFromAnnexB(Bytes stream) {
  std::vector<AccessUnit> result;
  std::vector<uint8_t> sps, pps;
  std::vector<Bytes> pending;  // NAL units of the access unit being built
  bool pendingHasSlice = false;

  auto finish = [&] {
    // Without a slice, pending is kept, so parameter sets or an SEI that come first stay with the
    // picture that follows. At the end of the stream such leftovers are dropped.
    if (!pendingHasSlice) return;
    AccessUnit unit;
    for (Bytes nal : pending) unit.key = unit.key || nalUnitType(nal) == nalSliceIdr;
    // A keyframe that arrives before both sets have been seen is still delivered, but without them
    // in front.
    if (unit.key && !sps.empty() && !pps.empty()) {
      appendLengthPrefixed(unit.data, sps);
      appendLengthPrefixed(unit.data, pps);
    }
    for (Bytes nal : pending) {
      const int type = nalUnitType(nal);
      // In-band sets are left out here because the keyframe branch above has already written the
      // current ones; copying them too would duplicate them.
      if (type == nalSequenceParameterSet || type == nalPictureParameterSet ||
          type == nalAccessUnitDelimiter) {
        continue;
      }
      appendLengthPrefixed(unit.data, nal);
    }
    result.push_back(std::move(unit));
    pending.clear();
    pendingHasSlice = false;
  };

  for (Bytes nal : annexBUnits(stream)) {
    const int type = nalUnitType(nal);
    const bool slice = type == nalSliceNonIdr || type == nalSliceIdr;
    // first_mb_in_slice is 0 (its ue(v) code is a single 1 bit) at a new picture.
    const bool firstSliceOfPicture = slice && nal.size() > 1 && (nal[1] & 0x80);
    if (pendingHasSlice &&
        (type == nalAccessUnitDelimiter || type == nalSequenceParameterSet ||
         type == nalPictureParameterSet || type == nalSei || firstSliceOfPicture)) {
      // This must run before sps and pps are updated below, so that the finished picture is
      // written with the sets that preceded it and not with those of the next one.
      finish();
    }
    if (type == nalSequenceParameterSet) sps.assign(nal.begin(), nal.end());
    if (type == nalPictureParameterSet) pps.assign(nal.begin(), nal.end());
    pending.push_back(nal);
    pendingHasSlice = pendingHasSlice || slice;
  }
  finish();
  return result;
}

std::optional<std::vector<uint8_t>> avcDecoderConfiguration(const ParameterSets& parameterSets) {
  const auto& sps = parameterSets.sequence;
  const auto& pps = parameterSets.picture;
  // The record stores both sizes in 16 bits, hence the 0xffff limit.
  if (sps.size() < 4 || pps.empty() || sps.size() > 0xffff || pps.size() > 0xffff) {
    return std::nullopt;
  }
  // sps[0] is the NAL header; the three bytes after it are profile, compatibility flags and level.
  // An SPS of 300 bytes has its size stored as 01 2c.
  std::vector<uint8_t> record = {1,
                                 sps[1],
                                 sps[2],
                                 sps[3],
                                 0xff,  // 6 reserved bits, lengthSizeMinusOne = 3
                                 0xe1,  // 3 reserved bits, one SPS
                                 uint8_t(sps.size() >> 8),
                                 uint8_t(sps.size())};
  record.insert(record.end(), sps.begin(), sps.end());
  record.push_back(1);  // one PPS
  record.push_back(uint8_t(pps.size() >> 8));
  record.push_back(uint8_t(pps.size()));
  record.insert(record.end(), pps.begin(), pps.end());
  return record;
}

}  // namespace vorne::h264
