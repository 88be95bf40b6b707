// Feeds arbitrary bytes to the script-output reader in chunks chosen by the input, and
// checks the reader's promises: a bounded buffer, sizes within the limits, each new size
// different from the one before.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "resolve/ScriptOutputReader.h"

using namespace vorne;
using namespace vorne::ResolvePictureMetadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ScriptOutputReader reader;
  std::optional<Size> previous;
  while (!input.empty()) {
    // The first byte of each chunk gives its length, so splits fall anywhere.
    const std::size_t length =
        std::min<std::size_t>(input.size() - 1, std::uint8_t(input[0]) * 32 + 1);
    const auto result = reader.read(input.substr(1, length));
    input.remove_prefix(1 + length);
    for (const Size& s : result.newSizes) {
      if (s.width < minimumPictureDimension || s.width > maximumPictureDimension ||
          s.height < minimumPictureDimension || s.height > maximumPictureDimension ||
          (previous && *previous == s))
        std::abort();
      previous = s;
    }
    if (reader.bufferedBytes() > ScriptOutputReader::maximumUnterminatedBytes) std::abort();
    if (reader.lastSize() != previous) std::abort();
  }
  return 0;
}
