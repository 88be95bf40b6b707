// An error from a platform service. `description` is a user-facing (Chinese) text that
// the host shows after its retry prefix; `detail` is for diagnostic lines only.
#pragma once

#include <string>

namespace vorne {

struct PlatformError {
  std::string description;
  std::string detail;

  bool operator==(const PlatformError&) const = default;
};

}  // namespace vorne
