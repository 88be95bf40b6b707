// The platform the product runs on: X11 on the user's display. There is no switch to
// another backend; tests build the simulated desktop (platform/sim) themselves.
#pragma once

#include <string>

#include "platform/Platform.h"

namespace vorne {

enum class PlatformBackend { x11 };

struct PlatformOptions {
  PlatformBackend backend = PlatformBackend::x11;
  std::string x11Display;  // empty: $DISPLAY
};

Platform makePlatform(const PlatformOptions& options = {});

}  // namespace vorne
