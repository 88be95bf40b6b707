// The platform the product runs on: X11 on the user's display, which on a Wayland desktop
// is Xwayland (the editors are X11 clients there). The session decides only who makes the
// clean-feed display: a RandR monitor (X11), or a compositor output (sway, mutter) under a
// RandR monitor inside Xwayland. Tests build the simulated desktop (platform/sim)
// themselves.
#pragma once

#include <memory>
#include <string>

#include "platform/Platform.h"
#include "platform/wayland/VirtualOutput.h"
#include "platform/wayland/WaylandSession.h"

namespace vorne {

enum class PlatformBackend { x11 };

struct PlatformOptions {
  PlatformBackend backend = PlatformBackend::x11;
  std::string x11Display;  // empty: $DISPLAY
};

// Writes "VORNE_PLATFORM session=x11|wayland display=randr|sway|mutter|none" once.
Platform makePlatform(const PlatformOptions& options = {});

// The compositor's output maker for the clean feed; null for `randr` and `none`.
std::unique_ptr<wayland::VirtualOutputProvider> makeVirtualOutputProvider(
    wayland::OutputProviderKind kind);

}  // namespace vorne
