// Where the clean-feed monitor goes on the X screen, and how large the screen must be for
// it. Pure arithmetic: the caller reads the monitors and sizes from the server.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/CleanFeedDisplay.h"

namespace vorne {

// The monitor as other applications see it.
inline constexpr int kCleanFeedWidth = 1920;
inline constexpr int kCleanFeedHeight = 1080;
inline constexpr int kCleanFeedWidthMm = 531;
inline constexpr int kCleanFeedHeightMm = 299;

struct MonitorArea {  // screen pixels
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const MonitorArea&) const = default;
};

struct ScreenSize {
  int width = 0;  // pixels
  int height = 0;
  int widthMm = 0;
  int heightMm = 0;
  bool operator==(const ScreenSize&) const = default;
  bool samePixels(const ScreenSize& other) const {
    return width == other.width && height == other.height;
  }
};

struct CleanFeedPlan {
  MonitorArea monitor;  // kCleanFeedWidth × kCleanFeedHeight
  ScreenSize screen;    // the screen size needed; equal to the current one when it has room
  bool enlargesScreen = false;
  bool operator==(const CleanFeedPlan&) const = default;
};

// The monitor sits at the top, right of the rightmost existing monitor (at x 0 when there
// is none). The screen grows only where it lacks room, keeping its pixel density (96 dpi
// when the current size reports no millimetres). Nothing when the needed size exceeds the
// screen's maximum.
std::optional<CleanFeedPlan> planCleanFeed(const std::vector<MonitorArea>& existing,
                                           const ScreenSize& current, int maxWidth, int maxHeight);

}  // namespace vorne
