// How the capture's diagnostic lines write a real number.
#pragma once

#include <charconv>
#include <string>

namespace vorne {

// Shortest form that reads back the same, with at least one decimal: 0.5, 1280.0.
inline std::string diagnosticNumber(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  std::string out(text, result.ptr);
  if (out.find_first_of(".en") == std::string::npos) out += ".0";
  return out;
}

}  // namespace vorne
