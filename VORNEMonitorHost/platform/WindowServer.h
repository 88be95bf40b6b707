// What the host asks the window server directly, outside a content snapshot: one window's
// entry in the window list, the running applications and the connected screens.
//
// Thread: any. Every call is synchronous and short (a few round trips to the server);
// none fails: missing or unreadable data gives nothing or an empty list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"

namespace vorne {

// One window-list entry. Each field is absent when the server does not say (a window
// without a process id, a window whose geometry cannot be read).
struct WindowListEntry {
  std::optional<uint32_t> number;
  std::optional<int32_t> ownerPID;
  std::optional<bool> isOnScreen;
  std::optional<Rect> bounds;  // global points

  bool operator==(const WindowListEntry&) const = default;
};

struct RunningApplication {
  int32_t processID = 0;
  std::optional<std::string> bundleIdentifier;
  std::string name;

  bool operator==(const RunningApplication&) const = default;
};

struct Screen {
  uint32_t displayID = 0;  // non-zero, stable while the display server runs
  Rect bounds;             // global points, origin at the primary display, y down
  bool isPrimary = false;
  // The host's own clean-feed display ("VORNE Clean Feed"), whoever created it.
  bool isOwnVirtualDisplay = false;
  std::string name;

  bool operator==(const Screen&) const = default;
};

class WindowServer {
 public:
  virtual ~WindowServer() = default;

  // The entry of exactly this window, or nothing when no such window exists.
  virtual std::optional<WindowListEntry> windowInfo(uint32_t number) = 0;
  virtual std::vector<RunningApplication> runningApplications() = 0;
  // Sorted by nothing in particular; callers sort.
  virtual std::vector<Screen> screens() = 0;
};

}  // namespace vorne
