#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "capture/ContentPacing.h"

namespace vorne {
namespace {

using Action = ContentPacing::Action;

TEST(ContentPacingTest, DecisionTable) {
  const ContentPacing pacing;
  struct Case {
    const char* what;
    double now;
    std::optional<double> lastEncodedAt;
    bool news;
    ContentPacing::Decision expected;
  };
  const double last = 10.0;
  const Case cases[] = {
      {"first news goes at once", 5.0, std::nullopt, true, {Action::encodeNew, std::nullopt}},
      {"nothing encoded yet, nothing new", 5.0, std::nullopt, false, {Action::repeat, {}}},
      {"news after the minimum interval", last + 0.040, last, true, {Action::encodeNew, {}}},
      {"news exactly one interval later", last + 1.0 / 30.0, last, true, {Action::encodeNew, {}}},
      {"news too soon waits for the interval",
       last + 0.010,
       last,
       true,
       {Action::wait, last + 1.0 / 30.0}},
      {"news at the same instant", last, last, true, {Action::wait, last + 1.0 / 30.0}},
      {"no news, one tick later", last + 1.0 / 30.0, last, false, {Action::wait, last + 0.097}},
      {"no news, three ticks later (rounded just short)",
       last + 3 * 0.033333333,
       last,
       false,
       {Action::repeat, {}}},
      {"no news for 100 ms", last + 0.1, last, false, {Action::repeat, {}}},
      {"no news for a long time", last + 5.0, last, false, {Action::repeat, {}}},
      {"news long after a still", last + 5.0, last, true, {Action::encodeNew, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = pacing.decide(c.now, c.lastEncodedAt, c.news);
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

Drive drive(double pictureFps, double seconds, double stillFrom = 1e9) {
  const ContentPacing pacing;
  std::multimap<double, int> events;  // 0 tick, 1 picture, 2 wake
  for (int k = 0; k * (1.0 / 30.0) < seconds; ++k) events.emplace(k * 0.033333333 + 0.0005, 0);
  if (pictureFps > 0)
    for (int k = 0; k / pictureFps < std::min(seconds, stillFrom); ++k)
      events.emplace(k / pictureFps, 1);
  Drive d;
  std::optional<double> lastEncodedAt;
  std::optional<double> pendingSince;
  while (!events.empty()) {
    auto [now, kind] = *events.begin();
    events.erase(events.begin());
    if (kind == 1) {
      if (pendingSince) ++d.picturesDropped;
      pendingSince = now;
    }
    const auto decision = pacing.decide(now, lastEncodedAt, pendingSince.has_value());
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
    lastEncodedAt = now;
    d.encodeTimes.push_back(now);
  }
  return d;
}

double shortestInterval(const std::vector<double>& times) {
  double shortest = 1e9;
  for (std::size_t i = 1; i < times.size(); ++i)
    shortest = std::min(shortest, times[i] - times[i - 1]);
  return shortest;
}

TEST(ContentPacingTest, EveryPictureOfSlowerContentGoesOutAtItsArrival) {
  for (double fps : {24.0, 25.0, 29.97}) {
    SCOPED_TRACE(fps);
    const Drive d = drive(fps, 10);
    const int drawn = int(std::ceil(10 * fps));
    EXPECT_EQ(d.newEncodes, drawn);
    EXPECT_EQ(d.picturesDropped, 0);
    EXPECT_EQ(d.repeats, 0);  // a picture comes well within 100 ms
    // 29.97 fps content now and then comes a hair sooner than 1/30 s after the last encode
    // is due and waits for it; the rest go at once.
    EXPECT_LE(*std::max_element(d.latencies.begin(), d.latencies.end()), 1.0 / 30.0);
    EXPECT_GE(shortestInterval(d.encodeTimes), 1.0 / 30.0 - 1e-6);
  }
}

TEST(ContentPacingTest, FasterContentIsHeldToThirtyASecond) {
  const Drive d = drive(60, 10);
  EXPECT_GE(shortestInterval(d.encodeTimes), 1.0 / 30.0 - 1e-6);
  EXPECT_LE(d.newEncodes, 301);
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
