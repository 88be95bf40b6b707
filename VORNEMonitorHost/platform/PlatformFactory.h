// Picks the platform backend: X11 on the user's display, or an empty simulated desktop
// for runs without a display server.
#pragma once

#include <string>

#include "platform/Platform.h"

namespace vorne {

enum class PlatformBackend { x11, simulated };

struct PlatformOptions {
  PlatformBackend backend = PlatformBackend::x11;
  std::string x11Display;  // empty: $DISPLAY
};

// VORNE_PLATFORM=sim selects the simulated desktop; anything else, or nothing, X11.
PlatformOptions platformOptionsFromEnvironment();

Platform makePlatform(const PlatformOptions& options);

}  // namespace vorne
