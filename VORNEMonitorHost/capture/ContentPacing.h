// When a content-paced capture encodes. A picture is encoded as soon as it arrives, but
// never sooner than `minimumInterval` after the last encode; while none arrives, the last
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
  double minimumInterval = 1.0 / 30.0;  // seconds between encodes, at least
  double repeatAfter = 0.1;             // seconds without a new picture before a repeat
  // A check that arrives this much before a due time counts as on time: the tick that
  // drives repeats comes every 1/30 s, three of which are 100 ms give or take rounding.
  double repeatTolerance = 0.003;

  enum class Action {
    wait,       // nothing now; ask again at `askAgainAt`
    encodeNew,  // encode the news (a new picture, crop or keyframe request)
    repeat,     // encode the last picture again
  };
  struct Decision {
    Action action = Action::wait;
    // For wait: when the decision may change without a new event; absent when only an
    // event can change it.
    std::optional<double> askAgainAt;
    bool operator==(const Decision&) const = default;
  };

  // `lastEncodedAt`: the last encode, absent before the first; `hasNews`: something not yet
  // encoded (a new picture, a changed crop or size, a keyframe that must be sent).
  Decision decide(double now, std::optional<double> lastEncodedAt, bool hasNews) const;
};

}  // namespace vorne
