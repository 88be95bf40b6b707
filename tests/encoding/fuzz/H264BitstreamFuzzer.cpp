// Access units from the network (vorne-view) and from codecs go through these parsers.
#include <cstddef>
#include <cstdint>

#include "encoding/H264Bitstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vorne::h264;
  const Bytes input(data, size);
  const auto annexUnits = annexBUnits(input);
  const auto sets = findParameterSets(annexUnits);
  if (sets) avcDecoderConfiguration(*sets);
  const auto prefixed = annexBToLengthPrefixed(input);
  // What the Annex-B side produced must parse back unit for unit.
  const auto back = lengthPrefixedUnits(prefixed);
  if (!back || back->size() != annexUnits.size()) __builtin_trap();
  if (const auto units = lengthPrefixedUnits(input)) {
    const auto annexB = lengthPrefixedToAnnexB(input);
    if (!annexB) __builtin_trap();
    wireAccessUnit(input, !units->empty() && nalUnitType(units->front()) == nalSliceIdr,
                   sets ? &*sets : nullptr);
  }
  // Every access unit cut from the stream is a well-formed, non-empty length-prefixed one.
  for (const auto& unit : accessUnitsFromAnnexB(input)) {
    const auto cut = lengthPrefixedUnits(unit.data);
    if (!cut || cut->empty()) __builtin_trap();
  }
  return 0;
}
