// When a content-paced capture encodes. A picture is encoded as soon as it arrives, but
// no more often than once per `minimumInterval` on average; while none arrives, the last
// picture is repeated once `repeatAfter` has passed without an encode. Pure: the capture
// feeds it times and asks again at the moment it names.
#pragma once

#include <optional>
#include <string>

namespace vorne {

enum class Pacing { tick, content };

// The name written in diagnostics and accepted on the command line.
const char* pacingName(Pacing pacing);
// The diagnostic record a host writes once at start: "VORNE_PACING mode=content".
std::string pacingLine(Pacing pacing);

struct ContentPacing {
  double minimumInterval = 1.0 / 30.0;  // seconds between encodes, on average at least
  // How much sooner than its slot an encode may come. A strict interval from the last
  // encode would ratchet on content drawn at the same rate: one late encode would hold
  // every later one back, until they all lagged a picture behind. Slots keep the average
  // (never more than one encode a slot, plus `burst` of lead over any stretch), and a
  // late encode gives its lateness back by the next ones. A whole interval: with less,
  // content at exactly the rate whose pictures come more than `burst` before their slots
  // (the first picture read at another phase, or one late encode) waits that long for
  // each slot, for good, as an encode that waits for its slot keeps the slots.
  double burst = 1.0 / 30.0;
  double repeatAfter = 0.1;  // seconds without an encode before the last picture repeats
  // A check that arrives this much before a due repeat counts as on time: the tick that
  // drives repeats comes every 1/30 s, three of which are 100 ms give or take rounding.
  double repeatTolerance = 0.003;

  // What the pacing remembers of the encodes so far; a value the capture keeps.
  struct State {
    std::optional<double> lastEncodedAt;  // absent before the first encode
    double slot = 0;                      // the next encode's slot
    bool operator==(const State&) const = default;
  };

  enum class Action {
    wait,       // nothing now; ask again at `askAgainAt`
    encodeNew,  // encode the news (a new picture, crop or keyframe request)
    repeat,     // encode the last picture again
  };
  struct Decision {
    Action action = Action::wait;
    // For wait: when the decision may change without a new event.
    std::optional<double> askAgainAt;
    bool operator==(const Decision&) const = default;
  };

  // `hasNews`: something not yet encoded (a new picture, a changed crop or size, a
  // keyframe that must be sent).
  Decision decide(double now, const State& state, bool hasNews) const;
  // The state after an encode (new or repeat) at `now`.
  State encoded(double now, const State& state) const;
};

}  // namespace vorne
