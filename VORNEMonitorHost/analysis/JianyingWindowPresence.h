// Tolerance for short losses of the player window. A plain value owned by one capture and
// changed only on its queue.
#pragma once

#include <optional>

namespace vorne {

struct JianyingWindowPresence {
  // How long the window may stay unusable before the capture pauses.
  static constexpr double kGraceSeconds = 0.6;

  // Uptime second of the first failed check in the current run; absent while usable.
  std::optional<double> unavailableSince;

  // Feeds one check made at `now` (uptime seconds). True when the window has been unusable
  // for at least kGraceSeconds without a usable check in between.
  bool track(bool usable, double now);

  bool operator==(const JianyingWindowPresence&) const = default;
};

}  // namespace vorne
