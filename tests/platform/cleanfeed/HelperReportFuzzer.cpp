// Whatever a helper writes, the host's reading of it is well-formed text or an id.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/HelperReport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = vorne::decodeUtf8Lossy(bytes);
  // Decoding is idempotent only when the result is valid UTF-8.
  if (vorne::decodeUtf8Lossy(text) != text) std::abort();
  const auto report = vorne::interpretHelperReport(bytes);
  if (const auto* id = std::get_if<uint32_t>(&report)) {
    if (*id == 0) std::abort();
  } else if (std::get<vorne::DisplayError>(report).errorDescription.empty()) {
    std::abort();
  }
  return 0;
}
