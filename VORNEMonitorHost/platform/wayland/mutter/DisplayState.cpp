/*
 * Answers layout questions by looking connectors up in a DisplayState snapshot: a connector leads
 * to its Monitor for the current mode and to its LogicalMonitor for position, scale and transform.
 * areaOfLogical() joins the two into a rectangle, on which the search for a new monitor, the
 * right-of-others test and the new layout rest. The lookup helpers return pointers into the
 * snapshot, so it must outlive them and stay unchanged.
 */
#include "platform/wayland/mutter/DisplayState.h"

#include <algorithm>
#include <cmath>

namespace vorne::wayland::mutter {
namespace {

const Monitor* findMonitor(const DisplayState& state, const std::string& connector) {
  for (const Monitor& monitor : state.monitors)
    if (monitor.connector == connector) return &monitor;
  return nullptr;
}

const MonitorMode* currentMode(const Monitor& monitor) {
  for (const MonitorMode& mode : monitor.modes)
    if (mode.current) return &mode;
  return nullptr;
}

const LogicalMonitor* logicalMonitorOf(const DisplayState& state, const std::string& connector) {
  for (const LogicalMonitor& logical : state.logicalMonitors)
    if (std::find(logical.connectors.begin(), logical.connectors.end(), connector) !=
        logical.connectors.end())
      return &logical;
  return nullptr;
}

// A 3840x2160 mode with transform 1 and scale 2 turns to 2160x3840, then shrinks to 1080x1920 in
// logical mode; in physical mode it stays 2160x3840. Mirrored connectors share the area, so the
// first one stands for all.
std::optional<OutputArea> areaOfLogical(const DisplayState& state, const LogicalMonitor& logical) {
  if (logical.connectors.empty()) return std::nullopt;
  const Monitor* monitor = findMonitor(state, logical.connectors.front());
  const MonitorMode* mode = monitor ? currentMode(*monitor) : nullptr;
  if (!mode) return std::nullopt;
  int width = mode->width, height = mode->height;
  if (logical.transform % 2 == 1) std::swap(width, height);
  if (state.layoutMode == LayoutMode::logical && logical.scale > 0) {
    width = int(std::lround(width / logical.scale));
    height = int(std::lround(height / logical.scale));
  }
  return OutputArea{logical.x, logical.y, width, height};
}

}  // namespace

std::optional<OutputArea> areaOf(const DisplayState& state, const std::string& connector) {
  const LogicalMonitor* logical = logicalMonitorOf(state, connector);
  const Monitor* monitor = findMonitor(state, connector);
  // Checks this connector's own mode, since areaOfLogical() looks at the first connector, which
  // may be another.
  if (!logical || !monitor || !currentMode(*monitor)) return std::nullopt;
  return areaOfLogical(state, *logical);
}

std::optional<NewMonitor> findNewMonitor(const DisplayState& before, const DisplayState& after,
                                         int width, int height) {
  std::optional<NewMonitor> found;
  for (const Monitor& monitor : after.monitors) {
    if (findMonitor(before, monitor.connector)) continue;
    const auto area = areaOf(after, monitor.connector);
    if (!area) continue;
    // Not null: areaOf() above has already required a current mode and a logical monitor.
    const MonitorMode* mode = currentMode(monitor);
    const bool sized = mode->width == width && mode->height == height;
    // The first new monitor of another size is kept as a fallback; a later one of the right size
    // replaces it and ends the search.
    if (found && !sized) continue;
    found =
        NewMonitor{monitor.connector, *area, logicalMonitorOf(after, monitor.connector)->primary};
    if (sized) break;
  }
  return found;
}

bool liesRightOfOthers(const DisplayState& state, const std::string& connector) {
  const LogicalMonitor* own = logicalMonitorOf(state, connector);
  if (!own) return false;
  if (state.logicalMonitors.size() == 1) return true;
  if (own->primary) return false;
  for (const LogicalMonitor& logical : state.logicalMonitors) {
    if (&logical == own) continue;
    const auto area = areaOfLogical(state, logical);
    // An area that cannot be worked out counts as an overlap. With a neighbour at 0 and 1920 wide,
    // x = 1920 passes and 1919 fails.
    if (!area || area->x + area->width > own->x) return false;
  }
  return true;
}

// Example: own monitor primary at 0,0 and another at 1920,0, 2560 wide. The own one goes to 1920 +
// 2560 = 4480,0, the other becomes primary, and shifting by 1920 leaves them at 2560,0 and 0,0.
std::optional<std::vector<LogicalMonitorConfig>> layoutWithMonitorOnTheRight(
    const DisplayState& state, const std::string& connector) {
  const LogicalMonitor* own = logicalMonitorOf(state, connector);
  if (!own) return std::nullopt;

  std::vector<LogicalMonitorConfig> layout;
  // Touching the rightmost monitor's edge (the topmost of those): mutter refuses a layout
  // whose monitors do not touch.
  std::optional<OutputArea> rightmost;
  // An index, as push_back() below can move the elements.
  std::optional<std::size_t> nearestOrigin;
  bool otherPrimary = false;
  LogicalMonitorConfig moved;
  for (const LogicalMonitor& logical : state.logicalMonitors) {
    LogicalMonitorConfig config{logical.x,         logical.y,       logical.scale,
                                logical.transform, logical.primary, {}};
    for (const std::string& name : logical.connectors) {
      const Monitor* monitor = findMonitor(state, name);
      const MonitorMode* mode = monitor ? currentMode(*monitor) : nullptr;
      if (!mode) return std::nullopt;
      config.monitors.emplace_back(name, mode->id);
    }
    if (&logical == own) {
      moved = config;
      // Held back, so that it is neither its own neighbour nor a candidate in the search for a new
      // primary.
      continue;
    }
    const auto area = areaOfLogical(state, logical);
    if (!area) return std::nullopt;
    const int right = area->x + area->width;
    if (!rightmost || right > rightmost->x + rightmost->width ||
        (right == rightmost->x + rightmost->width && area->y < rightmost->y))
      rightmost = area;
    otherPrimary = otherPrimary || logical.primary;
    // x + y serves as the distance; on a tie the earlier monitor stays.
    const auto distance = [](const LogicalMonitorConfig& c) { return c.x + c.y; };
    if (!nearestOrigin || distance(config) < distance(layout[*nearestOrigin]))
      nearestOrigin = layout.size();
    layout.push_back(config);
  }
  if (!otherPrimary && nearestOrigin) layout[*nearestOrigin].primary = true;
  moved.x = rightmost ? rightmost->x + rightmost->width : 0;
  moved.y = rightmost ? rightmost->y : 0;
  moved.primary = layout.empty();
  // Pushed before the shift, so layout.front() exists even for a lone monitor.
  layout.push_back(moved);
  // mutter also refuses a layout that does not start at the origin.
  int left = layout.front().x, top = layout.front().y;
  for (const auto& config : layout) {
    left = std::min(left, config.x);
    top = std::min(top, config.y);
  }
  for (auto& config : layout) {
    config.x -= left;
    config.y -= top;
  }
  return layout;
}

}  // namespace vorne::wayland::mutter
