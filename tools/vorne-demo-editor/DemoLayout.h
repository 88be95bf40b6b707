// What each demo editor looks like to the host: its window's title and class, the
// surround around its picture, where the picture lies in the window, and which monitor a
// full-screen output goes to. Pure: main.cpp reads the monitors and draws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CleanFeedDisplay.h"

namespace vorne::demo {

enum class Mode { jianying, finalCut, resolve, premiere };

// "jianying", "finalcut", "resolve", "premiere".
std::optional<Mode> modeFromName(std::string_view name);

struct Look {
  std::string title;
  std::string windowClass;  // WM_CLASS, as the editor's Linux build or Flatpak sets it
  uint32_t surround;        // 0xAARRGGBB around the picture
  bool fullScreen;          // borderless, covering a monitor
};

Look lookFor(Mode mode);

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Area&) const = default;
};

// The player's bands above and below its picture area (Jianying), where its controls are.
inline constexpr int kPlayerBand = 72;

// The picture rectangle in window pixels for a window of this size. `aspect` (width ÷
// height) is the picture's shape; without one the picture has the look's own: 16:9, or
// for Resolve the whole window.
//  - jianying: fitted into the player's area between its 72-pixel top and bottom bands,
//    7 pixels in from the sides, centred in the window;
//  - finalcut: the viewer's picture at the height the viewer leaves between its 30-pixel
//    bands (the width clamped to the window), centred;
//  - resolve, premiere: full height with black side bars (full width with bars above and
//    below when wider than the window), the bars' inner edges rounded outwards.
Area pictureArea(Mode mode, int width, int height, std::optional<double> aspect);

// The name under which the host offers its own display.
inline constexpr std::string_view kCleanFeedMonitor = kCleanFeedName;

struct Monitor {
  std::string name;
  Area area;  // root pixels
  bool primary = false;
};

// Where a full-screen output goes.
struct Placement {
  enum class Kind { automatic, primary, named } kind = Kind::automatic;
  std::string name;  // for `named`
};

// The monitor the output is shown on, or nothing while it does not exist:
//  - named: the monitor of that name;
//  - primary: the primary monitor (the flagged one, else the one at the root's origin,
//    else the first);
//  - automatic: Resolve and Premiere Pro the host's clean-feed monitor; Final Cut Pro's
//    second-display viewer the first monitor that is neither primary nor the clean feed,
//    else the clean feed when it is the only other one.
std::optional<Monitor> targetMonitor(Mode mode, const std::vector<Monitor>& monitors,
                                     const Placement& placement);

// "16:9", "9:16" or a plain ratio such as "2.39"; nothing for anything else.
std::optional<double> parseAspect(std::string_view text);

}  // namespace vorne::demo
