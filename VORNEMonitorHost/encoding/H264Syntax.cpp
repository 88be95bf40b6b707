/*
 * Codes and decodes the bit fields of H.264 units. The exp-Golomb methods are built on the
 * fixed-width ones, so the bit position is kept in one place per class, and the two escape
 * functions work on whole payloads separately from both classes.
 */
#include "encoding/H264Syntax.h"

#include <bit>

namespace vorne::h264 {

void BitWriter::bits(uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    if (free_ == 8) bytes_.push_back(0);
    --free_;
    if ((value >> i) & 1) bytes_.back() |= uint8_t(1u << free_);
    if (free_ == 0) free_ = 8;
  }
}

void BitWriter::unsignedCode(uint32_t value) {
  // codeNum + 1 in binary, after as many zeros as it has bits beyond the first.
  const uint64_t code = uint64_t(value) + 1;
  // Value 3 gives code 4 (100), so 00100 is written.
  const int width = std::bit_width(code);
  bits(0, width - 1);
  // Only the value 2^32 - 1 makes a 33-bit code; its top bit is written separately because bits()
  // takes at most 32.
  bits(uint32_t(code >> 32), width > 32 ? width - 32 : 0);
  bits(uint32_t(code), width > 32 ? 32 : width);
}

void BitWriter::signedCode(int32_t value) {
  // 1, -1, 2, -2, ... become 1, 2, 3, 4, ...
  const int64_t v = value;
  unsignedCode(uint32_t(v > 0 ? 2 * v - 1 : -2 * v));
}

void BitWriter::trailingBits() {
  bit(true);
  if (free_ != 8) bits(0, free_);
}

std::optional<uint32_t> BitReader::bits(int count) {
  // The check precedes any reading, so a refused call leaves the position unchanged.
  if (count < 0 || count > 32 || position_ + std::size_t(count) > bytes_.size() * 8)
    return std::nullopt;
  uint32_t value = 0;
  for (int i = 0; i < count; ++i, ++position_) {
    value = value << 1 | ((bytes_[position_ / 8] >> (7 - position_ % 8)) & 1);
  }
  return value;
}

std::optional<uint32_t> BitReader::unsignedCode() {
  int zeros = 0;
  for (;;) {
    const auto b = bits(1);
    if (!b) return std::nullopt;
    if (*b) break;
    // At most 31 zeros keeps the result within 2^32 - 2.
    if (++zeros > 31) return std::nullopt;
  }
  const auto rest = bits(zeros);
  if (!rest) return std::nullopt;
  // 00101 has two zeros and a rest of 1, giving 3 + 1 = 4.
  return uint32_t((uint64_t(1) << zeros) - 1 + *rest);
}

std::optional<int32_t> BitReader::signedCode() {
  const auto code = unsignedCode();
  if (!code) return std::nullopt;
  const int64_t k = *code;
  return int32_t(k % 2 ? (k + 1) / 2 : -(k / 2));
}

std::vector<uint8_t> escapePayload(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  out.reserve(payload.size() + payload.size() / 64 + 4);
  int zeros = 0;
  for (uint8_t byte : payload) {
    // 00 00 01 becomes 00 00 03 01, so a payload cannot imitate a start code.
    if (zeros == 2 && byte <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  // A payload ends in zeros only with CABAC's zero words; a final 3 keeps them.
  if (zeros == 2) out.push_back(3);
  return out;
}

std::vector<uint8_t> unescapePayload(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out;
  out.reserve(bytes.size());
  int zeros = 0;
  for (uint8_t byte : bytes) {
    // The count restarts after a dropped 3, so zeros on either side of it are not joined into one
    // run.
    if (zeros == 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(byte);
    zeros = byte == 0 ? zeros + 1 : 0;
  }
  return out;
}

}  // namespace vorne::h264
