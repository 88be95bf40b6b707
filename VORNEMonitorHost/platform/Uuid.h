// Identity values (generations, server ids, input sessions): random version-4 UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vorne {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  static Uuid random();
  // Accepts the 36-character hyphenated form in either case.
  static std::optional<Uuid> parse(std::string_view text);

  // Upper-case hyphenated form, as the platform prints identifiers.
  std::string string() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool isNil() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace vorne

template <>
struct std::hash<vorne::Uuid> {
  std::size_t operator()(const vorne::Uuid& uuid) const noexcept {
    std::size_t h = 0;
    for (auto b : uuid.bytes()) h = h * 131 + b;
    return h;
  }
};
