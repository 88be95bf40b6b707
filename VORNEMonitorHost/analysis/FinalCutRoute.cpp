/*
 * Tests windows against displays group by group and settles on a single viewer window before
 * choosing which of its displays to return. The search order comes from displayGroups, while
 * needsVirtualDisplay counts the displays itself. No state is kept between calls.
 */
#include "analysis/FinalCutRoute.h"

#include <algorithm>

#include "analysis/ViewerWindow.h"

namespace vorne::FinalCutRoute {

std::array<std::vector<Display>, 2> displayGroups(std::span<const Display> displays) {
  std::array<std::vector<Display>, 2> groups;
  for (const Display& d : displays) groups[d.isVORNE ? 1 : 0].push_back(d);
  // A single real display is the editor's own screen, never a second display.
  if (groups[0].size() < 2) groups[0].clear();
  return groups;
}

std::optional<Route> resolve(std::span<const Window> windows, std::span<const Display> displays) {
  for (const std::vector<Display>& group : displayGroups(displays)) {
    std::vector<Route> matches;
    for (const Display& display : group)
      for (const Window& window : windows)
        if (isFinalCutViewerWindow(window.title, display.isVORNE, window.frame, display.bounds))
          matches.push_back({window.windowID, display});
    // With one real display and one virtual, the real group was emptied, so it falls through here
    // and only the virtual display is tested.
    if (matches.empty()) continue;
    const uint32_t id = matches.front().window;
    // One window may match several displays, so ids are compared rather than matches counted.
    if (std::any_of(matches.begin(), matches.end(), [&](const Route& r) { return r.window != id; }))
      return std::nullopt;  // two viewers: the user is asked to keep one
    // Matches keep the order of the display list; a primary display is returned only when no other
    // matched.
    for (const Route& r : matches)
      if (!r.display.isPrimary) return r;
    return matches.front();
  }
  return std::nullopt;
}

}  // namespace vorne::FinalCutRoute

namespace vorne {

bool needsVirtualDisplay(std::span<const FinalCutRoute::Display> displays) {
  const auto real = std::count_if(displays.begin(), displays.end(),
                                  [](const FinalCutRoute::Display& d) { return !d.isVORNE; });
  const bool hasVirtual = std::any_of(displays.begin(), displays.end(),
                                      [](const FinalCutRoute::Display& d) { return d.isVORNE; });
  return real < 2 && !hasVirtual;
}

}  // namespace vorne
