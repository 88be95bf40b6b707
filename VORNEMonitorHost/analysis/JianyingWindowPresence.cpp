#include "analysis/JianyingWindowPresence.h"

namespace vorne {

bool JianyingWindowPresence::track(bool usable, double now) {
  if (usable) {
    unavailableSince.reset();
    return false;
  }
  if (!unavailableSince) unavailableSince = now;
  // Uptime readings like 10.6 − 10.0 fall a hair short of 0.6 in doubles; a run that
  // lasted the grace period by the clock's reading counts as having lasted it.
  return now - *unavailableSince >= kGraceSeconds - 1e-9;
}

}  // namespace vorne
