// The Final Cut Pro route: which connected display the viewer is shown on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// An on-screen window of Final Cut Pro; frame in the same space as Display::bounds.
struct Window {
  uint32_t windowID = 0;
  std::optional<std::string> title;
  Rect frame;
  bool operator==(const Window&) const = default;
};

// The viewer window and the display it is shown on.
struct Route {
  uint32_t window = 0;
  Display display;
  bool operator==(const Route&) const = default;
};

// The two groups of displays searched in order: the real displays (only when there are
// at least two of them, else empty), then the host's own virtual displays.
std::array<std::vector<Display>, 2> displayGroups(std::span<const Display> displays);

// The viewer and its display: a real second display is preferred, the virtual display is
// searched only when the real ones show no viewer. Nothing when no group shows a viewer,
// or when the first group that does shows two different viewer windows.
std::optional<Route> resolve(std::span<const Window> windows, std::span<const Display> displays);

}  // namespace vorne::FinalCutRoute

namespace vorne {

// True when Final Cut Pro needs the virtual display: fewer than two real displays and no
// virtual display among them (true for an empty list).
bool needsVirtualDisplay(std::span<const FinalCutRoute::Display> displays);

}  // namespace vorne
