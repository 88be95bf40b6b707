/*
 * Works out the clean-feed monitor's rectangle and the screen size that holds it, as plain values
 * that the caller applies to the server.
 */
#include "platform/x11/CleanFeedLayout.h"

#include <algorithm>
#include <cmath>

namespace vorne {
namespace {

int scaledMillimetres(int currentMm, int currentPixels, int pixels) {
  if (currentMm <= 0 || currentPixels <= 0)
    return static_cast<int>(std::lround(pixels * 25.4 / 96));
  return static_cast<int>(std::lround(static_cast<double>(currentMm) * pixels / currentPixels));
}

}  // namespace

std::optional<CleanFeedPlan> planCleanFeed(const std::vector<MonitorArea>& existing,
                                           const ScreenSize& current, int maxWidth, int maxHeight) {
  int left = 0;
  // Starting at 0 keeps the position non-negative. Monitors at x 0 and 1920, both 1920 wide, give
  // 3840, so the screen must be at least 5760 wide.
  for (const MonitorArea& m : existing) left = std::max(left, m.x + m.width);
  CleanFeedPlan plan;
  plan.monitor = {left, 0, kCleanFeedWidth, kCleanFeedHeight};

  const int neededWidth = std::max(current.width, left + kCleanFeedWidth);
  const int neededHeight = std::max(current.height, kCleanFeedHeight);
  if (neededWidth > maxWidth || neededHeight > maxHeight) return std::nullopt;

  plan.screen = current;
  if (neededWidth != current.width || neededHeight != current.height) {
    plan.enlargesScreen = true;
    plan.screen.width = neededWidth;
    plan.screen.height = neededHeight;
    // A screen 1920 pixels and 508 mm wide that grows to 3840 pixels gets 1016 mm.
    plan.screen.widthMm = scaledMillimetres(current.widthMm, current.width, neededWidth);
    plan.screen.heightMm = scaledMillimetres(current.heightMm, current.height, neededHeight);
  }
  return plan;
}

}  // namespace vorne
