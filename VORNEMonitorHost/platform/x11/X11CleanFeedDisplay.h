// The clean-feed display on X11: the virtual display helper (the program's own executable
// with "--virtual-display-helper") holds a RandR monitor "VORNE Clean Feed" for as long as
// it runs. The display's id is the monitor's name atom, the id the X11 window server gives
// that monitor among its screens.
#pragma once

#include <memory>
#include <string>

#include "platform/CleanFeedDisplay.h"

namespace vorne::x11 {

// `xDisplay` is the helper's DISPLAY (empty: the host's own). `helperExecutable` is the
// executable started with the helper switch; tests point it at the built host.
std::shared_ptr<CleanFeedDisplayService> makeCleanFeedDisplayService(
    std::string xDisplay, std::string helperExecutable = "/proc/self/exe");

}  // namespace vorne::x11
