/*
 * Creates, parses and prints 16-byte identifiers; parse() turns the text from string() back into
 * the same bytes.
 */
#include "platform/Uuid.h"

#include <sys/random.h>

#include <cstdio>
#include <random>

namespace vorne {

Uuid Uuid::random() {
  Uuid uuid;
  auto& b = uuid.bytes_;
  // A failed or short read leaves bytes unfilled, so all of them are drawn again.
  if (getrandom(b.data(), b.size(), 0) != static_cast<ssize_t>(b.size())) {
    std::random_device device;
    for (auto& byte : b) byte = static_cast<uint8_t>(device());
  }
  // Version 4 goes in the high nibble, so 0xAB becomes 0x4B; the next line sets the variant bits,
  // so 0xFF becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Uuid uuid;
  std::size_t out = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // The length check and the fixed hyphens leave 16 whole pairs, the last at 34 and 35, so `i +
    // 1` stays inside the text.
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    uuid.bytes_[out++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return uuid;
}

std::string Uuid::string() const {
  // Room for 32 digits, 4 hyphens and the terminating null.
  char text[37];
  const auto& b = bytes_;
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

bool Uuid::isNil() const {
  for (auto byte : bytes_)
    if (byte) return false;
  return true;
}

}  // namespace vorne
