// What the window server reports about one window, as the player-window rules read it.
// Every field is optional: a field the platform could not read, or read with the wrong
// type, is absent, and every rule that needs it answers false or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/Geometry.h"

namespace vorne {

struct WindowInfo {
  std::optional<uint32_t> number;   // the window id
  std::optional<int32_t> ownerPID;  // process that owns the window
  std::optional<bool> isOnScreen;
  std::optional<Rect> bounds;  // points, global coordinates
  bool operator==(const WindowInfo&) const = default;
};

// The window's bounds; nothing when info is absent, has no bounds, or the bounds are not
// finite numbers.
std::optional<Rect> windowBounds(const std::optional<WindowInfo>& info);

// One line for diagnostics, e.g. "number=7 pid=100 onscreen=true bounds=0,0,640,360";
// "none" for an absent record and "-" for each absent field.
std::string describe(const std::optional<WindowInfo>& info);

}  // namespace vorne
