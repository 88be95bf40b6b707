#include "capture/ContentPacing.h"

#include <algorithm>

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

ContentPacing::Decision ContentPacing::decide(double now, const State& state, bool hasNews) const {
  if (!state.lastEncodedAt) return {hasNews ? Action::encodeNew : Action::repeat, std::nullopt};
  if (hasNews) {
    const double allowedAt = state.slot - burst;
    if (now + kClockTolerance >= allowedAt) return {Action::encodeNew, std::nullopt};
    return {Action::wait, allowedAt};
  }
  const double repeatAt = *state.lastEncodedAt + repeatAfter - repeatTolerance;
  if (now + kClockTolerance >= repeatAt) return {Action::repeat, std::nullopt};
  return {Action::wait, repeatAt};
}

ContentPacing::State ContentPacing::encoded(double now, const State& state) const {
  const double slot = state.lastEncodedAt ? std::max(state.slot, now) : now;
  return State{now, slot + minimumInterval};
}

}  // namespace vorne
