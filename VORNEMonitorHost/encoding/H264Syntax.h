// The bit-level syntax of H.264 NAL units: fixed-width fields and exp-Golomb codes,
// written and read most significant bit first, and the emulation prevention that turns
// a unit's payload (RBSP) into its bytes and back. Pure code, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vorne::h264 {

class BitWriter {
 public:
  // The low `count` bits of `value`, 0 to 32 of them.
  void bits(uint32_t value, int count);
  void bit(bool value) { bits(value ? 1 : 0, 1); }
  // ue(v) and se(v); values up to 2^32 - 2 and ±(2^31 - 1).
  void unsignedCode(uint32_t value);
  void signedCode(int32_t value);
  // rbsp_trailing_bits(): a one, then zeros to the next byte.
  void trailingBits();

  std::size_t bitCount() const { return bytes_.size() * 8 - (free_ == 8 ? 0 : free_); }
  // Whole bytes only; call trailingBits() first to complete the last one.
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int free_ = 8;  // unused bits of the last byte; 8 when a new byte is due
};

class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  // Nothing once the bits run out or a code is longer than 32 bits.
  std::optional<uint32_t> bits(int count);
  std::optional<uint32_t> unsignedCode();
  std::optional<int32_t> signedCode();

  std::size_t position() const { return position_; }  // in bits

 private:
  std::span<const uint8_t> bytes_;
  std::size_t position_ = 0;
};

// A payload's bytes with an emulation-prevention byte (3) after every two zeros that a
// byte 0 to 3 follows (or that end the payload), and the reverse.
std::vector<uint8_t> escapePayload(std::span<const uint8_t> payload);
std::vector<uint8_t> unescapePayload(std::span<const uint8_t> bytes);

}  // namespace vorne::h264
