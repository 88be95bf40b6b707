// The real host following the demo Jianying player on the test environment's Xorg server,
// seen from a client that decodes every picture:
//
// - reopen: from `reopen` on the demo's standard input (after `close` has paused the
//   source) to the first picture of the new window decoded at the client, that is the first
//   picture after the status that clears the pause note. One iteration is one round.
// - resize: from `resize` to the first decoded picture of the new size; the pictures the
//   client got in between and how many of them repeat the one before (the old picture
//   held while the stream is reconfigured and the picture found again; compared with the
//   repeats in 15 steady pictures just before), and the frames the host's delivery
//   dropped meanwhile (its VORNE_SEND counters).
//
//   bash scripts/with-test-env.sh build/release/bench/model/model_jianying_player_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tests/app/EditorScenarioHarness.h"
#include "tests/app/StatusTexts.h"

using namespace vorne;
using namespace vorne::test;
using Steady = std::chrono::steady_clock;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A cheap fingerprint of a picture: a repeat of the same picture gives the same value.
uint64_t fingerprint(const PixelBuffer& picture) {
  auto lock = picture.lockReadOnly();
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < picture.height(); y += 4) {
    const uint8_t* row = lock.row(y);
    for (int x = 0; x < picture.width(); x += 4) {
      h = (h ^ (row[x * 4] >> 3)) * 1099511628211ull;
      h = (h ^ (row[x * 4 + 1] >> 3)) * 1099511628211ull;
    }
  }
  return h;
}

// "VORNE_SEND sent=N dropped=M ...": M.
std::optional<long> droppedOf(const std::string& line) {
  const auto at = line.find(" dropped=");
  if (at == std::string::npos) return std::nullopt;
  return std::strtol(line.c_str() + at + 9, nullptr, 10);
}

// The host, the player and a watching client, up to the first cropped picture.
struct Scene {
  std::string display;
  uint16_t port = freePort();
  std::unique_ptr<DrivenEditor> player;
  std::unique_ptr<ModelHost> host;
  WatchingClient client;
  std::optional<DemoPicture> placed;

  std::string setUp() {
    const char* d = std::getenv("VORNE_TEST_XORG_DISPLAY");
    if (!d) return "needs VORNE_TEST_XORG_DISPLAY (scripts/with-test-env.sh)";
    display = d;
    player = std::make_unique<DrivenEditor>(
        VORNE_DEMO_EDITOR_EXECUTABLE, display,
        std::vector<std::string>{"jianying", "--size", "1280x720", "--position", "40,40"});
    placed = player->nextPicture();
    if (!placed) return "the player was never shown";
    host = std::make_unique<ModelHost>(VORNE_MONITOR_EXECUTABLE, display, port, "Bench Host",
                                       std::vector<std::string>{}, false);
    if (!host->running()) return "the host did not start";
    if (!host->waitForStatus("已就绪 · 等待 iPad 自动连接", 30)) return "Jianying was not bound";
    if (!client.join(port, "Bench iPad")) return "cannot join";
    if (!client.until([&](const Seen& s) { return matches(s); }, 20))
      return "never cropped to the player's picture";
    return "";
  }
  bool matches(const Seen& s) const {
    return std::abs(s.picture->width() - placed->width) <= 4 &&
           std::abs(s.picture->height() - placed->height) <= 4;
  }
  ~Scene() {
    if (host) {
      host->command("quit");
      host->waitForExit(20);
    }
  }
};

void BM_X11JianyingReopenToPicture(benchmark::State& state) {
  Scene scene;
  if (const std::string error = scene.setUp(); !error.empty())
    return state.SkipWithError(error.c_str());
  std::vector<double> milliseconds;
  for (auto _ : state) {
    const std::size_t notes = scene.client.noteCount();
    scene.player->send("close");
    const auto paused = [&] {
      return scene.client.noteIndex(kPlayerGone, notes) ||
             scene.client.noteIndex(kRecovering, notes);
    };
    if (!eventuallyTrue(paused, 15)) return state.SkipWithError("no pause note after close");
    const std::size_t pausedAt = scene.client.noteCount();
    const auto started = Steady::now();
    scene.player->send("reopen");
    auto placed = scene.player->nextPicture();
    if (!placed) return state.SkipWithError("the player was not re-opened");
    scene.placed = placed;
    // The first picture after the status that clears the note is the new window's.
    std::optional<std::size_t> cleared;
    auto seen = scene.client.until(
        [&](const Seen& s) {
          if (!cleared) {
            const auto all = scene.client.notes();
            for (std::size_t i = pausedAt; i < all.size(); ++i)
              if (all[i].empty()) {
                cleared = i;
                break;
              }
          }
          return cleared && s.notesBefore > *cleared;
        },
        15);
    if (!seen) return state.SkipWithError("no picture after the re-open");
    const double seconds = std::chrono::duration<double>(seen->at - started).count();
    state.SetIterationTime(seconds);
    milliseconds.push_back(seconds * 1000);
  }
  state.counters["median_ms"] = median(milliseconds);
  state.counters["min_ms"] = *std::min_element(milliseconds.begin(), milliseconds.end());
  state.counters["max_ms"] = *std::max_element(milliseconds.begin(), milliseconds.end());
}

void BM_X11JianyingResize(benchmark::State& state) {
  Scene scene;
  if (const std::string error = scene.setUp(); !error.empty())
    return state.SkipWithError(error.c_str());
  const char* sizes[] = {"960x540", "1280x720"};
  std::vector<double> milliseconds, repeats, drops, steadyRepeats, pictures;
  int round = 0;
  for (auto _ : state) {
    const std::size_t diagnostics = scene.host->diagnosticLineCount();
    // The delivery counters as they stand: the newest report line.
    auto before = scene.host->waitForDiagnostic("VORNE_SEND ", 5, diagnostics);
    if (!before) return state.SkipWithError("no VORNE_SEND line");
    // The same count over as many steady pictures, for comparison: the host's ticks and
    // the demo's frames are not in step, so a few repeats are normal.
    scene.client.skipWaiting();
    {
      int steady = 0;
      std::optional<uint64_t> last;
      for (int i = 0; i < 15; ++i) {
        auto s = scene.client.next(5);
        if (!s) return state.SkipWithError("no steady pictures");
        const uint64_t f = fingerprint(*s->picture);
        if (last == f) ++steady;
        last = f;
      }
      steadyRepeats.push_back(steady);
    }
    scene.client.skipWaiting();
    const auto started = Steady::now();
    scene.player->send(std::string("resize ") + sizes[round++ % 2]);
    auto placed = scene.player->nextPicture();
    if (!placed) return state.SkipWithError("the player was not resized");
    scene.placed = placed;
    int repeated = 0;
    std::optional<uint64_t> previous;
    int between = 0;
    auto seen = scene.client.until(
        [&](const Seen& s) {
          if (scene.matches(s)) return true;
          ++between;
          const uint64_t f = fingerprint(*s.picture);
          if (previous == f) ++repeated;
          previous = f;
          return false;
        },
        15);
    if (!seen) return state.SkipWithError("no picture of the new size");
    const double seconds = std::chrono::duration<double>(seen->at - started).count();
    state.SetIterationTime(seconds);
    milliseconds.push_back(seconds * 1000);
    repeats.push_back(repeated);
    pictures.push_back(between);
    auto after = scene.host->waitForDiagnostic("VORNE_SEND ", 5, scene.host->diagnosticLineCount());
    if (!after) return state.SkipWithError("no VORNE_SEND line after the resize");
    drops.push_back(double(droppedOf(*after).value_or(0) - droppedOf(*before).value_or(0)));
  }
  state.counters["median_ms"] = median(milliseconds);
  state.counters["repeated_median"] = median(repeats);
  state.counters["repeated_max"] = *std::max_element(repeats.begin(), repeats.end());
  state.counters["pictures_between_median"] = median(pictures);
  state.counters["steady_repeated_per_15_median"] = median(steadyRepeats);
  state.counters["delivery_dropped_total"] = [&] {
    double total = 0;
    for (double d : drops) total += d;
    return total;
  }();
}

BENCHMARK(BM_X11JianyingReopenToPicture)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_X11JianyingResize)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
