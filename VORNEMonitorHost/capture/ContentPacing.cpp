#include "capture/ContentPacing.h"

namespace vorne {
namespace {

// Timers do not fire early, but the clock read for `now` and the one that armed them may
// disagree in the last digits.
constexpr double kClockTolerance = 1e-6;

}  // namespace

const char* pacingName(Pacing pacing) { return pacing == Pacing::content ? "content" : "tick"; }

std::string pacingLine(Pacing pacing) {
  return std::string("VORNE_PACING mode=") + pacingName(pacing);
}

ContentPacing::Decision ContentPacing::decide(double now, std::optional<double> lastEncodedAt,
                                              bool hasNews) const {
  if (!lastEncodedAt) return {hasNews ? Action::encodeNew : Action::repeat, std::nullopt};
  const double since = now - *lastEncodedAt;
  if (hasNews) {
    if (since + kClockTolerance >= minimumInterval) return {Action::encodeNew, std::nullopt};
    return {Action::wait, *lastEncodedAt + minimumInterval};
  }
  if (since + repeatTolerance >= repeatAfter) return {Action::repeat, std::nullopt};
  return {Action::wait, *lastEncodedAt + repeatAfter - repeatTolerance};
}

}  // namespace vorne
