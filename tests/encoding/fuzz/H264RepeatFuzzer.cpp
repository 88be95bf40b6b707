// The repeats read the encoder's parameter sets and slice headers; whatever those hold, the
// readers stay inside the bytes and renumbering keeps every unit.
#include <cstddef>
#include <cstdint>

#include "encoding/H264Bitstream.h"
#include "encoding/H264Repeat.h"
#include "encoding/H264Syntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vorne::h264;
  const Bytes input(data, size);
  if (unescapePayload(escapePayload(input)) != std::vector<uint8_t>(input.begin(), input.end()))
    __builtin_trap();
  const auto units = annexBUnits(input);
  for (Bytes unit : units) {
    readSequenceParameterSet(unit);
    readPictureParameterIds(unit);
  }
  const auto sets = findParameterSets(units);
  if (!sets) return 0;
  auto repeater = PictureRepeater::forStream(*sets);
  if (!repeater) return 0;
  // Once as the stream's first picture, once after a repeat, so that slices are rewritten.
  for (int pass = 0; pass < 2; ++pass) {
    const auto renumbered = repeater->renumber(input);
    if (renumbered && annexBUnits(*renumbered).size() != units.size()) __builtin_trap();
    if (repeater->canRepeat()) repeater->repeat();
  }
  return 0;
}
