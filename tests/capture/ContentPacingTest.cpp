#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "capture/ContentPacing.h"

namespace vorne {
namespace {

using Action = ContentPacing::Action;

TEST(ContentPacingTest, DecisionTable) {
  const ContentPacing pacing;
  const double last = 10.0, interval = 1.0 / 30.0;
  const ContentPacing::State none;
  const ContentPacing::State once = pacing.encoded(last, none);
  // A second encode right after the first, on its slot's lead: the next waits for its slot.
  const ContentPacing::State early = pacing.encoded(last + 0.005, once);
  // An encode a quarter second late: the schedule starts again from it.
  const ContentPacing::State late = pacing.encoded(last + 0.25, once);
  const ContentPacing::State lateThenEarly = pacing.encoded(last + 0.255, late);
  struct Case {
    const char* what;
    double now;
    ContentPacing::State state;
    bool news;
    ContentPacing::Decision expected;
  };
  const Case cases[] = {
      {"first news goes at once", 5.0, none, true, {Action::encodeNew, std::nullopt}},
      {"nothing encoded yet, nothing new", 5.0, none, false, {Action::repeat, {}}},
      {"news after the interval", last + 0.040, once, true, {Action::encodeNew, {}}},
      {"news exactly one interval later", last + interval, once, true, {Action::encodeNew, {}}},
      {"news within the slot's lead", last + 0.010, once, true, {Action::encodeNew, {}}},
      {"news at the same instant", last, once, true, {Action::encodeNew, {}}},
      {"after an early encode, the next keeps to its slot",
       last + 0.020,
       early,
       true,
       {Action::wait, last + interval}},
      {"after an early encode, in time for its slot",
       last + interval,
       early,
       true,
       {Action::encodeNew, {}}},
      {"after a late encode, the slots follow it",
       last + 0.26,
       lateThenEarly,
       true,
       {Action::wait, last + 0.25 + interval}},
      {"no news, one tick later", last + interval, once, false, {Action::wait, last + 0.097}},
      {"no news, three ticks later (rounded just short)",
       last + 3 * 0.033333333,
       once,
       false,
       {Action::repeat, {}}},
      {"no news for 100 ms", last + 0.1, once, false, {Action::repeat, {}}},
      {"no news for a long time", last + 5.0, once, false, {Action::repeat, {}}},
      {"news long after a still", last + 5.0, once, true, {Action::encodeNew, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = pacing.decide(c.now, c.state, c.news);
    EXPECT_EQ(got.action, c.expected.action);
    ASSERT_EQ(got.askAgainAt.has_value(), c.expected.askAgainAt.has_value());
    if (got.askAgainAt) {
      EXPECT_NEAR(*got.askAgainAt, *c.expected.askAgainAt, 1e-9);
    }
  }
}

// A capture driven the way Capture drives the pacing: a 30 Hz tick asks, each new picture
// asks at its arrival, and a wait with news asks again at the time it names.
struct Drive {
  int newEncodes = 0;
  int repeats = 0;
  int picturesDropped = 0;  // replaced by a newer one before they were encoded
  std::vector<double> encodeTimes;
  std::vector<double> latencies;  // arrival to encode of the pictures sent
};

// `jitter`: seconds each picture comes early or late, by a fixed pseudo-random sequence;
// `shift`: seconds added to the picture of each index.
Drive drive(double pictureFps, double seconds, double stillFrom = 1e9, double jitter = 0,
            const std::function<double(int)>& shift = {}) {
  const ContentPacing pacing;
  std::multimap<double, int> events;  // 0 tick, 1 picture, 2 wake
  for (int k = 0; k * (1.0 / 30.0) < seconds; ++k) events.emplace(k * 0.033333333 + 0.0005, 0);
  if (pictureFps > 0)
    for (int k = 0; k / pictureFps < std::min(seconds, stillFrom); ++k)
      events.emplace(
          k / pictureFps + jitter * (((k * 7919) % 13) / 6.0 - 1.0) + (shift ? shift(k) : 0.0), 1);
  Drive d;
  ContentPacing::State state;
  std::optional<double> pendingSince;
  while (!events.empty()) {
    auto [now, kind] = *events.begin();
    events.erase(events.begin());
    if (kind == 1) {
      if (pendingSince) ++d.picturesDropped;
      pendingSince = now;
    }
    const auto decision = pacing.decide(now, state, pendingSince.has_value());
    if (decision.action == Action::wait) {
      if (pendingSince && decision.askAgainAt) events.emplace(*decision.askAgainAt, 2);
      continue;
    }
    if (decision.action == Action::encodeNew) {
      ++d.newEncodes;
      d.latencies.push_back(now - pendingSince.value_or(now));
      pendingSince.reset();
    } else {
      ++d.repeats;
    }
    state = pacing.encoded(now, state);
    d.encodeTimes.push_back(now);
  }
  return d;
}

// The shortest span of three encodes in a row: the slots allow two within an interval,
// never three.
double shortestSpanOfThree(const std::vector<double>& times) {
  double shortest = 1e9;
  for (std::size_t i = 2; i < times.size(); ++i)
    shortest = std::min(shortest, times[i] - times[i - 2]);
  return shortest;
}
constexpr double kInterval = 1.0 / 30.0 - 1e-6;

TEST(ContentPacingTest, EveryPictureOfContentUpToThirtyGoesOutAtItsArrival) {
  for (double fps : {24.0, 25.0, 29.97, 30.0}) {
    SCOPED_TRACE(fps);
    const Drive d = drive(fps, 10);
    EXPECT_EQ(d.newEncodes, int(std::ceil(10 * fps - 1e-9)));
    EXPECT_EQ(d.picturesDropped, 0);
    EXPECT_EQ(d.repeats, 0);  // a picture comes well within 100 ms
    EXPECT_LE(*std::max_element(d.latencies.begin(), d.latencies.end()), 1e-6);
    EXPECT_GE(shortestSpanOfThree(d.encodeTimes), kInterval);
  }
}

// Content drawn at the pacing's own rate, each picture up to 4 ms early or late: a strict
// interval from the last encode would let every late picture push all later ones back
// until they lag a whole picture; the slots give the lateness back.
TEST(ContentPacingTest, JitterAtThirtyDoesNotRatchetIntoAPictureOfLag) {
  const Drive d = drive(30, 20, 1e9, 0.004);
  EXPECT_EQ(d.newEncodes, 600);
  EXPECT_EQ(d.picturesDropped, 0);
  EXPECT_LE(*std::max_element(d.latencies.begin(), d.latencies.end()), 0.009);
  EXPECT_GE(shortestSpanOfThree(d.encodeTimes), kInterval);
}

// Content at the pacing's own rate whose pictures come well before their slots: the first
// picture taken at a later phase than the drawing (the others 25 ms earlier), or one
// picture 25 ms late. With a lead of less than that, every later picture would wait for
// its slot for good, as an encode that waits keeps the slots where they are.
TEST(ContentPacingTest, AnOffPhasePictureLeavesNoLastingLag) {
  struct Case {
    const char* what;
    double fps;
    std::function<double(int)> shift;
  };
  const auto firstLate = [](int k) { return k == 0 ? 0.0 : -0.025; };
  const auto oneLate = [](int k) { return k == 100 ? 0.025 : 0.0; };
  const Case cases[] = {
      {"first picture late against the drawing, 30 fps", 30, firstLate},
      {"first picture late against the drawing, 29.97 fps", 29.97, firstLate},
      {"one late picture, 30 fps", 30, oneLate},
      {"one late picture, 29.97 fps", 29.97, oneLate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Drive d = drive(c.fps, 10, 1e9, 0, c.shift);
    EXPECT_EQ(d.picturesDropped, 0);
    EXPECT_EQ(d.newEncodes, int(std::ceil(10 * c.fps - 1e-9)));
    EXPECT_LE(*std::max_element(d.latencies.begin(), d.latencies.end()), 1e-6);
    EXPECT_GE(shortestSpanOfThree(d.encodeTimes), kInterval);
  }
}

TEST(ContentPacingTest, FasterContentIsHeldToThirtyASecond) {
  const Drive d = drive(60, 10);
  EXPECT_GE(shortestSpanOfThree(d.encodeTimes), kInterval);
  // One encode a slot, give or take the lead: over a span S at most 1 + (S + lead) × 30.
  const double span = d.encodeTimes.back() - d.encodeTimes.front();
  EXPECT_LE(d.newEncodes, 1 + int((span + ContentPacing{}.burst) * 30.0 + 1e-6));
  EXPECT_GE(d.newEncodes, 295);
  EXPECT_EQ(d.repeats, 0);
  EXPECT_GT(d.picturesDropped, 0);
}

TEST(ContentPacingTest, AStillPictureRepeatsEveryHundredMilliseconds) {
  // Two seconds of 25 fps content, then eight seconds of nothing new.
  const Drive d = drive(25, 10, 2.0);
  EXPECT_EQ(d.newEncodes, 50);
  // Repeats land on every third tick: ten a second.
  EXPECT_GE(d.repeats, 78);
  EXPECT_LE(d.repeats, 81);
  std::vector<double> stillTimes;
  for (double t : d.encodeTimes)
    if (t > 2.1) stillTimes.push_back(t);
  for (std::size_t i = 1; i < stillTimes.size(); ++i)
    EXPECT_NEAR(stillTimes[i] - stillTimes[i - 1], 0.1, 0.001);
}

}  // namespace
}  // namespace vorne
