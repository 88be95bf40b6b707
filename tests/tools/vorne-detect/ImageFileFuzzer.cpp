// Random bytes through the screenshot reader: as a PNG, and as raw BGRA of a size taken
// from the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "tools/vorne-detect/ImageFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  // A small limit keeps each run quick; larger pictures take the same path.
  vorne::detect::decodePng(bytes, int64_t(2048) * 2048);
  if (size >= 2) vorne::detect::decodeBgra(bytes.subspan(2), 1 + data[0] % 64, 1 + data[1] % 64);
  return 0;
}
