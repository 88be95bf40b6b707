// The clean-feed output on sway (and other compositors speaking its IPC), made with
// `create_output`. Sway cannot remove such an output, so the helper reuses the one it made
// before in the same sway instance: its name is remembered in the state directory. Giving
// the output back switches it off (or parks it where the compositor cannot, see
// parkCommands()), and keeps the name for the next helper; a helper that was killed leaves
// its output on, and the next create() takes it over.
//
// While the output lives, serviceEvents() moves X11 windows that ask to be full screen on
// the output's area onto it (sway ignores X11 positions, see SwayPlacement.h). It runs on
// the descriptor's readiness: sway's window and output events, and a timer every
// `placementInterval` for requests sway sends no event about (properties set after mapping).
//
// Thread: the helper's main thread, as VirtualOutput.h says.
#pragma once

#include <memory>
#include <string>

#include "platform/wayland/VirtualOutput.h"

namespace vorne::wayland {

struct SwayProviderOptions {
  std::string socketPath;          // empty: $SWAYSOCK
  std::string stateDirectory;      // empty: $XDG_RUNTIME_DIR/vorne-monitor
  std::string xDisplay;            // Xwayland's display; empty: $DISPLAY
  double placementInterval = 0.5;  // seconds
};

std::unique_ptr<VirtualOutputProvider> makeSwayOutputProvider(SwayProviderOptions options = {});

}  // namespace vorne::wayland
