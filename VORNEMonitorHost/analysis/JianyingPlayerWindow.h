// Jianying's detached player window: which window is the player and whether it can be
// captured. Pure functions; the window records come from the platform's window list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "analysis/WindowInfo.h"

namespace vorne {

// True when the title, lower-cased and not trimmed, is exactly "player" or "jianyingpro".
bool isPlayerTitle(std::string_view title);

// The host model's view of a window: number, owning process and title.
struct PlayerWindowCandidate {
  uint32_t windowID = 0;
  int32_t pid = 0;
  std::optional<std::string> title;
};

// The window the host model bound last time.
struct PlayerBinding {
  uint32_t windowID = 0;
  int32_t pid = 0;
  bool operator==(const PlayerBinding&) const = default;
};

// The capture's view of a window: its own process is already known.
struct CapturePlayerCandidate {
  uint32_t windowID = 0;
  std::optional<std::string> title;
};

// The previous binding wins while it is still a candidate (whatever its title is now);
// otherwise the only candidate with a player title. Nothing when none or several qualify.
std::optional<uint32_t> choosePlayerWindow(const std::optional<PlayerBinding>& previous,
                                           std::span<const PlayerWindowCandidate> candidates);
std::optional<uint32_t> choosePlayerWindow(std::optional<uint32_t> previousWindowID,
                                           std::span<const CapturePlayerCandidate> candidates);

// Smallest player window, in points, that is worth capturing.
inline constexpr double kMinimumPlayerWidth = 220;
inline constexpr double kMinimumPlayerHeight = 180;

// True when info describes window `windowID` of process `pid`, on screen, at least
// 220 × 180 points. Any absent field gives false.
bool isUsablePlayerWindow(const std::optional<WindowInfo>& info, uint32_t windowID, int32_t pid);

}  // namespace vorne
