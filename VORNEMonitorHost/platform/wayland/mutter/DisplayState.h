// mutter's monitor layout as DisplayConfig.GetCurrentState reports it, and the decisions
// the provider takes on it: which monitor is new, where it lies, and the layout that puts
// it right of the others when mutter placed it elsewhere. Pure: no D-Bus here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/VirtualOutput.h"

namespace vorne::wayland::mutter {

struct MonitorMode {
  std::string id;  // "1920x1080@60.000"
  int width = 0;
  int height = 0;
  double refreshRate = 0;
  bool current = false;
  bool operator==(const MonitorMode&) const = default;
};

struct Monitor {
  std::string connector;  // "Meta-1"
  std::vector<MonitorMode> modes;
  bool operator==(const Monitor&) const = default;
};

struct LogicalMonitor {
  int x = 0;
  int y = 0;
  double scale = 1;
  uint32_t transform = 0;  // 0 normal; 1, 3, 5, 7 turn width and height round
  bool primary = false;
  std::vector<std::string> connectors;
  bool operator==(const LogicalMonitor&) const = default;
};

// DisplayConfig's layout modes: logical sizes are mode sizes divided by the scale
// (logical), or mode sizes as they are (physical).
enum class LayoutMode : uint32_t { logical = 1, physical = 2 };

struct DisplayState {
  uint32_t serial = 0;
  std::vector<Monitor> monitors;
  std::vector<LogicalMonitor> logicalMonitors;
  LayoutMode layoutMode = LayoutMode::logical;
  bool operator==(const DisplayState&) const = default;
};

// The logical monitor showing `connector`, in logical pixels; nothing when the connector
// is in no logical monitor (switched off) or has no current mode.
std::optional<OutputArea> areaOf(const DisplayState& state, const std::string& connector);

struct NewMonitor {
  std::string connector;
  OutputArea area;
  bool primary = false;
  bool operator==(const NewMonitor&) const = default;
};

// The monitor in `after` whose connector `before` does not have and that is switched on.
// With several (another client added one meanwhile) the one whose current mode is
// `width` × `height`, the first such in mutter's order.
std::optional<NewMonitor> findNewMonitor(const DisplayState& before, const DisplayState& after,
                                         int width, int height);

// True when `connector` is not primary and starts at or right of every other logical
// monitor's right edge; also when it is the only one (then it is primary, and covers
// nobody's screen).
bool liesRightOfOthers(const DisplayState& state, const std::string& connector);

// A logical monitor as ApplyMonitorsConfig takes it: each connector with the mode it shows.
struct LogicalMonitorConfig {
  int x = 0;
  int y = 0;
  double scale = 1;
  uint32_t transform = 0;
  bool primary = false;
  std::vector<std::pair<std::string, std::string>> monitors;  // connector, mode id
  bool operator==(const LogicalMonitorConfig&) const = default;
};

// The current layout with `connector` moved right of all the others, its top edge level
// with the rightmost one's (so the two touch, as mutter requires), not primary; when it
// was primary, the other logical monitor nearest the origin becomes primary (alone, it
// stays primary). The whole layout is shifted to start at 0,0, as mutter requires too.
// Nothing when `connector` is not switched on or a monitor lacks a current mode.
std::optional<std::vector<LogicalMonitorConfig>> layoutWithMonitorOnTheRight(
    const DisplayState& state, const std::string& connector);

}  // namespace vorne::wayland::mutter
