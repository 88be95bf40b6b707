/*
 * Turns raw script output, arriving in chunks of any size, into heartbeats and picture sizes. read
 * collects bytes in buffer_, cuts complete lines at line feeds and hands each to parseScriptLine,
 * which decodes, trims and splits it. Between calls only the unfinished tail and the last reported
 * size are kept.
 */
#include "resolve/ScriptOutputReader.h"

#include <cstdint>

namespace vorne::ResolvePictureMetadata {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes UTF-8; each byte that does not start a valid sequence becomes one replacement
// character (overlong forms and surrogates included).
std::u32string decodeUtf8(std::string_view bytes) {
  std::u32string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // C3 A9 shows the path: lead C3 gives length 2, value 3 and minimum 0x80, then A9 makes it (3
    // << 6) | 0x29 = 0xE9.
    const auto lead = static_cast<unsigned char>(bytes[i]);
    int length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      text.push_back(lead);
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, minimum = 0x10000;
    }
    // A stray continuation byte or a lead of F8 and above keeps length 0 and fails here. The size
    // test also keeps the loop below from reading past a sequence cut off at the end.
    bool valid = length > 0 && i + length <= bytes.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      value = (value << 6) | (next & 0x3F);
    }
    // minimum rejects overlong forms: C0 80 decodes to 0, below 0x80, so each of the two bytes
    // becomes a replacement character.
    valid = valid && value >= minimum && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
    if (valid) {
      text.push_back(value);
      i += length;
    } else {
      text.push_back(kReplacement);
      ++i;
    }
  }
  return text;
}

// Unicode White_Space: the separators and line breaks the script's output may carry.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::u32string_view trimmed(std::u32string_view text) {
  while (!text.empty() && isWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

// The results are views into text, so its storage must outlive them. Runs of white space count as
// one separator and no empty field is produced.
std::vector<std::u32string_view> fields(std::u32string_view text) {
  std::vector<std::u32string_view> result;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isWhiteSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isWhiteSpace(text[i])) ++i;
    if (i > start) result.push_back(text.substr(start, i - start));
  }
  return result;
}

// A decimal integer (optional sign, ASCII digits only) within the picture limits.
std::optional<int> pictureDimension(std::u32string_view field) {
  bool negative = false;
  if (!field.empty() && (field.front() == U'+' || field.front() == U'-')) {
    negative = field.front() == U'-';
    field.remove_prefix(1);
  }
  // Catches both an empty field and a lone sign.
  if (field.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char32_t c : field) {
    if (c < U'0' || c > U'9') return std::nullopt;
    // Saturate: anything this large is out of range anyway.
    if (value <= maximumPictureDimension) value = value * 10 + (c - U'0');
  }
  // A minus sign is parsed but cannot pass the range check: -1920 is below 16, while +1920 gives
  // 1920.
  if (negative) value = -value;
  if (value < minimumPictureDimension || value > maximumPictureDimension) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

ScriptLine parseScriptLine(std::string_view bytes) {
  // line and parts are views into this string, so it has to stay a named local until the end.
  const std::u32string decoded = decodeUtf8(bytes);
  const std::u32string_view line = trimmed(decoded);
  ScriptLine result;
  result.isHeartbeat = line == U"VORNE_TICK" || line.starts_with(U"VORNE_FORMAT ");
  const auto parts = fields(line);
  if (parts.size() == 3 && parts[0] == U"VORNE_FORMAT") {
    const auto width = pictureDimension(parts[1]);
    const auto height = pictureDimension(parts[2]);
    // One bad dimension discards both: "VORNE_FORMAT 1920 8" yields no size but still counts as a
    // heartbeat.
    if (width && height) result.pictureSize = Size{double(*width), double(*height)};
  }
  return result;
}

ScriptOutputReader::Result ScriptOutputReader::read(std::string_view bytes) {
  Result result;
  buffer_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end; (end = buffer_.find('\n', start)) != std::string::npos; start = end + 1) {
    const ScriptLine line = parseScriptLine(std::string_view(buffer_).substr(start, end - start));
    result.sawHeartbeat = result.sawHeartbeat || line.isHeartbeat;
    // With 1920x1080 reported twice and then 1280x720, only the first and third lines add a size.
    // lastSize_ outlives the call, so a repeat in a later chunk is also silent.
    if (line.pictureSize && line.pictureSize != lastSize_) {
      lastSize_ = line.pictureSize;
      result.newSizes.push_back(*line.pictureSize);
    }
  }
  // start is just past the last line feed, or 0 if there was none, in which case the whole buffer
  // waits for more bytes.
  buffer_.erase(0, start);
  if (buffer_.size() > maximumUnterminatedBytes) buffer_.clear();
  return result;
}

}  // namespace vorne::ResolvePictureMetadata
