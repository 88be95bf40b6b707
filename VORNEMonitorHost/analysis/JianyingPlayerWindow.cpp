/*
 * Picks the player window from a list of candidates and checks separately that a window can be
 * captured. Both choosePlayerWindow overloads look for the earlier window first and then share
 * onlyPlayerTitled, which relies on isPlayerTitle. The choice ignores size and visibility, which
 * only isUsablePlayerWindow tests.
 */
#include "analysis/JianyingPlayerWindow.h"

namespace vorne {
namespace {

// ASCII lower-casing decides these comparisons exactly: no other character lower-cases
// to a single ASCII letter of "player" or "jianyingpro".
bool equalsLowerCased(std::string_view text, std::string_view lower) {
  // Equal lengths keep lower[i] in range below and rule out prefixes such as "player 2".
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

template <class Candidate>
std::optional<uint32_t> onlyPlayerTitled(std::span<const Candidate> candidates) {
  std::optional<uint32_t> chosen;
  for (const Candidate& c : candidates) {
    if (!c.title || !isPlayerTitle(*c.title)) continue;
    // A second match discards the first, so list order never decides between two players.
    if (chosen) return std::nullopt;
    chosen = c.windowID;
  }
  return chosen;
}

}  // namespace

bool isPlayerTitle(std::string_view title) {
  return equalsLowerCased(title, "player") || equalsLowerCased(title, "jianyingpro");
}

std::optional<uint32_t> choosePlayerWindow(const std::optional<PlayerBinding>& previous,
                                           std::span<const PlayerWindowCandidate> candidates) {
  if (previous) {
    // The number and the process must both match, so the same number under another pid is not
    // taken for the old window.
    for (const PlayerWindowCandidate& c : candidates)
      if (c.windowID == previous->windowID && c.pid == previous->pid) return c.windowID;
  }
  return onlyPlayerTitled(candidates);
}

std::optional<uint32_t> choosePlayerWindow(std::optional<uint32_t> previousWindowID,
                                           std::span<const CapturePlayerCandidate> candidates) {
  if (previousWindowID) {
    for (const CapturePlayerCandidate& c : candidates)
      if (c.windowID == *previousWindowID) return c.windowID;
  }
  return onlyPlayerTitled(candidates);
}

bool isUsablePlayerWindow(const std::optional<WindowInfo>& info, uint32_t windowID, int32_t pid) {
  if (!info) return false;
  // Each optional is tested before it is dereferenced, so an absent field ends the check here.
  if (!info->number || *info->number != windowID) return false;
  if (!info->ownerPID || *info->ownerPID != pid) return false;
  if (!info->isOnScreen || !*info->isOnScreen) return false;
  const std::optional<Rect> bounds = windowBounds(info);
  // Both limits are inclusive: 220 × 180 passes, 219 × 180 does not.
  return bounds && bounds->width() >= kMinimumPlayerWidth &&
         bounds->height() >= kMinimumPlayerHeight;
}

}  // namespace vorne
