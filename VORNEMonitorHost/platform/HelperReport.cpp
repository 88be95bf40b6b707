/*
 * Turns the helper's line into a display id or an error to show. The number is tried first, and
 * whatever does not parse as a non-zero id is kept as text, repaired to valid UTF-8.
 */
#include "platform/HelperReport.h"

namespace vorne {

std::string decodeUtf8Lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (which excludes overlong forms,
    // surrogates and values above U+10FFFF).
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // Bytes 80 to C1 and F5 to FF cannot start a sequence; they leave the length at 0 and are
    // replaced one by one.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t valid = 1;  // bytes of the sequence that are well-formed so far
    while (valid < length && i + valid < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + valid]);
      const unsigned char lo = valid == 1 ? low : 0x80;
      const unsigned char hi = valid == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
      ++valid;
    }
    if (valid == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    // Skips only the well-formed part, so the byte that broke the sequence is decoded afresh: E4
    // 41 gives one replacement and then "A". A sequence cut off by the end of input gives one
    // replacement in all.
    i += valid;
  }
  return out;
}

std::optional<uint32_t> parseUnsigned32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps the value below 2^32 before the next multiplication, so
    // digits of any length cannot overflow the 64-bit sum.
    if (value > UINT32_MAX) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::variant<uint32_t, DisplayError> interpretHelperReport(std::string_view line) {
  // A plain "0" is no id and falls through to become the error text.
  if (const auto id = parseUnsigned32(line); id && *id != 0) return *id;
  if (line.empty()) return DisplayError{DisplayErrorText::didNotStart};
  return DisplayError{decodeUtf8Lossy(line)};
}

}  // namespace vorne
