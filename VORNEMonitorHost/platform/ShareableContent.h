// A snapshot of what can be captured: running applications, their windows and the
// displays. The records are immutable and shared: a source that names a window or display
// keeps the record alive for as long as it needs it, whatever later snapshots say.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Geometry.h"

namespace vorne {

struct ShareableApplication {
  int32_t processID = 0;
  // Reverse-DNS identity used by the editor rules; absent when nothing identifies the
  // application (it then matches no editor).
  std::optional<std::string> bundleIdentifier;
  std::string applicationName;
};

using ShareableApplicationRef = std::shared_ptr<const ShareableApplication>;

struct ShareableWindow {
  uint32_t windowID = 0;
  std::optional<std::string> title;  // absent when the window has no name at all
  Rect frame;                        // global points, origin at the primary display, y down
  bool isOnScreen = false;
  ShareableApplicationRef owningApplication;  // null when the owner is unknown
};

using ShareableWindowRef = std::shared_ptr<const ShareableWindow>;

struct ShareableDisplay {
  uint32_t displayID = 0;
  Rect frame;  // global points
  // Size in points, as the frame's size (kept apart because the capture configures from it).
  double width = 0;
  double height = 0;
};

using ShareableDisplayRef = std::shared_ptr<const ShareableDisplay>;

struct ShareableContent {
  std::vector<ShareableApplicationRef> applications;
  std::vector<ShareableWindowRef> windows;  // front to back (topmost first)
  std::vector<ShareableDisplayRef> displays;
};

}  // namespace vorne
