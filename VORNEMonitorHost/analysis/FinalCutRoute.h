// The Final Cut Pro route: which connected display the viewer is shown on.
#pragma once

#include <cstdint>

#include "platform/Geometry.h"

namespace vorne::FinalCutRoute {

// One connected display as the route sees it; bounds in global points, origin at the
// top-left of the primary display, y downwards.
struct Display {
  uint32_t id = 0;
  Rect bounds;
  bool isPrimary = false;
  bool isVORNE = false;  // the host's own virtual display
  bool operator==(const Display&) const = default;
};

}  // namespace vorne::FinalCutRoute
