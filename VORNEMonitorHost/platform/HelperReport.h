// The one line the virtual display helper writes on its standard output, as the host reads
// it: a non-zero decimal display id, or the helper's failure text. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/DisplayError.h"

namespace vorne {

// The host reads at most this many bytes up to (not including) a line feed.
inline constexpr std::size_t kHelperReportLimit = 512;

// UTF-8 with every ill-formed sequence replaced by U+FFFD (one per maximal ill-formed
// subpart), so a line cut at the byte limit still reads as text.
std::string decodeUtf8Lossy(std::string_view bytes);

// An unsigned 32-bit decimal number: optional "+" or "-", then digits only. "-0" is 0;
// any other negative number, an empty text or one out of range is nothing.
std::optional<uint32_t> parseUnsigned32(std::string_view text);

// The id when the line is a non-zero number; otherwise the line itself as the error, or
// "测试副屏未能启动" when the line is empty.
std::variant<uint32_t, DisplayError> interpretHelperReport(std::string_view line);

}  // namespace vorne
