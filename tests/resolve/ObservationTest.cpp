#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "resolve/ResolvePictureMetadata.h"
#include "tests/support/Eventually.h"

using namespace vorne;
using namespace vorne::ResolvePictureMetadata;
using vorne::testing::eventually;
namespace fs = std::filesystem;

namespace {

// Real time advances only as far as the fake tools need; the observation's own clock is a
// ManualClock the test moves, so every gating rule is checked at its exact threshold.
constexpr double kTick = 0.01;
// A step that keeps every clock sum exact in binary, so thresholds compare as written.
constexpr double kStep = 1.0 / 64;

bool processGone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern = (fs::temp_directory_path() / "vorne-resolve-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, const std::string& text, bool executable) {
  // Written to a side file and renamed, so a tool never runs a half-written script.
  const fs::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
  }
  ::chmod(temporary.c_str(), executable ? 0755 : 0644);
  fs::rename(temporary, path);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<pid_t> launchedPids(const DiagnosticCapture& diagnostics) {
  std::vector<pid_t> pids;
  for (const auto& line : diagnostics.linesTagged("VORNE_PICTURE_HELPER")) {
    const std::string prefix = "VORNE_PICTURE_HELPER pid=";
    if (line.rfind(prefix, 0) != 0) continue;  // a report of why nothing was launched
    pids.push_back(static_cast<pid_t>(std::stol(line.substr(prefix.size()))));
  }
  return pids;
}

// A fake `fuscript`, a script file and an observation over them.
class ObservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(script(), "-- the script itself is the fake tool's business\n", false);
  }
  void TearDown() override {
    observation.reset();
    // Nothing the observation started may be left running.
    for (pid_t pid : launchedPids(diagnostics))
      EXPECT_TRUE(eventually([pid] { return processGone(pid); })) << "pid " << pid << " remains";
  }

  fs::path tool() const { return directory / "fuscript"; }
  fs::path script() const { return directory / "resolve-picture-size.lua"; }
  void writeTool(const std::string& body) { writeFile(tool(), "#!/bin/sh\n" + body, true); }

  void startObservation(ObservationTiming timing = {}) {
    timing.tickInterval = kTick;
    timing.killDelay = 0.05;
    ObservationOptions options;
    options.fuscriptPath = tool().string();
    options.scriptPath = script().string();
    options.timing = timing;
    // Each tick reads the clock once at its start; counting the reads shows when a tick has
    // run on a time the test set.
    options.clock = [this, now = clock.clock()] {
      ++clockReads;
      return now();
    };
    observation = std::make_unique<Observation>(
        [this](Size size) {
          EXPECT_EQ(DispatchQueue::current() ? DispatchQueue::current()->label() : "",
                    "vorne.monitor.picture");
          std::lock_guard lock(mutex);
          sizes.push_back(size);
        },
        options);
    observation->start();
  }

  std::vector<Size> reportedSizes() {
    std::lock_guard lock(mutex);
    return sizes;
  }
  std::size_t launches() const { return launchedPids(diagnostics).size(); }
  std::vector<std::string> unavailableReports() const {
    std::vector<std::string> reports;
    for (const auto& line : diagnostics.linesTagged("VORNE_PICTURE_HELPER"))
      if (line.rfind("VORNE_PICTURE_HELPER unavailable ", 0) == 0) reports.push_back(line);
    return reports;
  }
  bool waitForLaunches(std::size_t count) {
    return eventually([&] { return launches() >= count; });
  }
  // Returns once a whole tick that began after the call has run: what the observation does
  // with the time now on the clock, it has done. A tool's heartbeats read the clock too, so
  // each round waits for a read and then for the queue to finish what it runs.
  void letTicksRun() {
    for (int round = 0; round < 3; ++round) {
      const long seen = clockReads;
      ASSERT_TRUE(eventually([&] { return clockReads > seen; })) << "no tick ran";
      observation->queue().sync([] {});
    }
  }
  // Returns once `ticks` tick intervals have passed on the observation's queue: a timer of
  // its own, had one been left running, fires earlier on the same queue.
  void letTickIntervalsPass(int ticks) {
    std::promise<void> passed;
    observation->queue().asyncAfter(kTick * ticks, [&] { passed.set_value(); });
    ASSERT_EQ(passed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }

  TempDirectory directory;
  DiagnosticCapture diagnostics;
  ManualClock clock{1000};
  std::atomic<long> clockReads{0};
  std::mutex mutex;
  std::vector<Size> sizes;
  std::unique_ptr<Observation> observation;
};

TEST_F(ObservationTest, RunsTheToolWithTheScriptAndReportsEachNewSize) {
  // The fake records how it was started, then prints a size twice, a size split across
  // writes inside a number with CR LF, and heartbeats.
  writeTool("log=" + (directory / "started").string() +
            "\n"
            "echo \"$$|$#|$1|$2|$3|$VORNE_PICTURE_WATCH|$(readlink /proc/$$/fd/0)|"
            "$(readlink /proc/$$/fd/2)\" >> \"$log\"\n"
            "echo VORNE_FORMAT 1920 1080\n"
            "echo VORNE_FORMAT 1920 1080\n"
            "printf 'VORNE_FORMAT 38'\n"
            "sleep 0.05\n"
            "printf '40 2160\\r\\n'\n"
            "while :; do echo VORNE_TICK; echo >> " +
            (directory / "ticks").string() + "; sleep 0.02; done\n");
  startObservation();
  ASSERT_TRUE(waitForLaunches(1));
  ASSERT_TRUE(eventually([&] { return reportedSizes().size() >= 2; }));
  const auto pids = launchedPids(diagnostics);
  const std::string expected =
      std::to_string(pids[0]) + "|3|-l|lua|" + script().string() + "|1|/dev/null|/dev/null\n";
  EXPECT_EQ(readFile(directory / "started"), expected);
  EXPECT_EQ(reportedSizes(), (std::vector<Size>{{1920, 1080}, {3840, 2160}}));

  // Heartbeats keep it alive however long it runs: after each advance the fake prints more
  // of them (counted in its side file) and the observation ticks over them.
  const auto ticksWritten = [&] {
    const std::string text = readFile(directory / "ticks");
    return std::count(text.begin(), text.end(), '\n');
  };
  for (int i = 0; i < 3; ++i) {
    clock.advance(1.9);
    const auto before = ticksWritten();
    ASSERT_TRUE(eventually([&] { return ticksWritten() >= before + 2; }));
    letTicksRun();
  }
  EXPECT_EQ(launches(), 1U);
  EXPECT_FALSE(processGone(pids[0]));
}

TEST_F(ObservationTest, SilentToolIsReplacedAfterTheStallTimeout) {
  writeTool("exec sleep 30\n");
  startObservation();
  ASSERT_TRUE(waitForLaunches(1));
  const pid_t first = launchedPids(diagnostics)[0];

  clock.advance(2.0);  // exactly 2 s of silence is still allowed
  letTicksRun();
  EXPECT_FALSE(processGone(first));

  clock.advance(kStep);  // now stalled: terminated, relaunch 0.5 s later
  EXPECT_TRUE(eventually([&] { return processGone(first); }));
  clock.advance(0.5 - kStep);
  letTicksRun();
  EXPECT_EQ(launches(), 1U);
  clock.advance(kStep);
  EXPECT_TRUE(waitForLaunches(2));
}

TEST_F(ObservationTest, ToolThatIgnoresTerminateIsKilled) {
  writeTool("trap '' TERM\nexec sleep 30\n");
  startObservation();
  ASSERT_TRUE(waitForLaunches(1));
  const pid_t pid = launchedPids(diagnostics)[0];
  const auto stopped = std::chrono::steady_clock::now();
  observation->stop();
  // SIGTERM is ignored; SIGKILL follows after the kill delay.
  EXPECT_TRUE(eventually([pid] { return processGone(pid); }));
  EXPECT_GE(std::chrono::steady_clock::now() - stopped, std::chrono::milliseconds(50));
}

TEST_F(ObservationTest, ToolThatExitsIsRelaunchedAndTheSizeIsNotRepeated) {
  writeTool("echo VORNE_FORMAT 1920 1080\n");
  startObservation();
  ASSERT_TRUE(waitForLaunches(1));
  const pid_t first = launchedPids(diagnostics)[0];
  ASSERT_TRUE(eventually([&] { return reportedSizes().size() == 1; }));
  // The end is noticed at the current time; the relaunch waits 0.5 s from there.
  ASSERT_TRUE(eventually([&] { return processGone(first); }));
  letTicksRun();
  clock.advance(0.5 - kStep);
  letTicksRun();
  EXPECT_EQ(launches(), 1U);
  clock.advance(kStep);
  ASSERT_TRUE(waitForLaunches(2));
  letTicksRun();
  // The second run printed the same size: no new call.
  EXPECT_EQ(reportedSizes(), (std::vector<Size>{{1920, 1080}}));
}

TEST_F(ObservationTest, MissingToolOrScriptIsRetriedEveryTwoSeconds) {
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
  };
  const std::vector<Case> cases = {
      {"no tool", [] {}, [this] { writeTool("exec sleep 30\n"); }},
      {"tool not executable", [this] { writeFile(tool(), "#!/bin/sh\nexec sleep 30\n", false); },
       [this] { ::chmod(tool().c_str(), 0755); }},
      {"no script",
       [this] {
         writeTool("exec sleep 30\n");
         fs::remove(script());
       },
       [this] { writeFile(script(), "--\n", false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(tool());
    c.breakIt();
    startObservation();
    letTicksRun();  // first tick at 1000: nothing to run, next try at 1002
    c.mendIt();
    clock.advance(2 - kStep);
    letTicksRun();
    EXPECT_EQ(launches(), 0U);
    clock.advance(kStep);
    EXPECT_TRUE(waitForLaunches(1));
    observation.reset();
    TearDown();
    diagnostics.clear();
    SetUp();
    clock.set(1000);
  }
}

TEST_F(ObservationTest, MissingToolIsReportedOnceWithItsPath) {
  startObservation();
  for (int retry = 0; retry < 3; ++retry) {
    letTicksRun();
    clock.advance(2);
  }
  letTicksRun();
  const std::string missingTool =
      "VORNE_PICTURE_HELPER unavailable reason=no executable fuscript path=" + tool().string();
  EXPECT_EQ(unavailableReports(), std::vector<std::string>{missingTool});
  EXPECT_EQ(launches(), 0U);

  // Found later: it runs, and a later loss is reported again.
  writeTool("exec sleep 30\n");
  clock.advance(2);
  ASSERT_TRUE(waitForLaunches(1));
  fs::remove(tool());
  const pid_t pid = launchedPids(diagnostics)[0];
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(eventually([pid] { return processGone(pid); }));
  letTicksRun();  // the end is noticed; the relaunch waits 0.5 s
  clock.advance(1);
  EXPECT_TRUE(eventually([&] { return unavailableReports().size() == 2; }));
  EXPECT_EQ(unavailableReports().back(), missingTool);
}

TEST_F(ObservationTest, FailedLaunchIsRetriedAfterOneSecond) {
  // Executable but not a program: exec fails.
  writeFile(tool(),
            std::string("\x7f"
                        "ELF garbage",
                        12),
            true);
  startObservation();
  letTicksRun();
  EXPECT_EQ(launches(), 0U);
  writeTool("exec sleep 30\n");
  clock.advance(1 - kStep);
  letTicksRun();
  EXPECT_EQ(launches(), 0U);
  clock.advance(kStep);
  EXPECT_TRUE(waitForLaunches(1));
}

TEST_F(ObservationTest, StoppedToolOutputIsDropped) {
  // Prints a size only once told to stop; by then its output no longer counts.
  writeTool(
      "trap 'echo VORNE_FORMAT 640 480; exit 0' TERM\n"
      "echo VORNE_FORMAT 1920 1080\n"
      "while :; do sleep 0.01; done\n");
  startObservation();
  ASSERT_TRUE(eventually([&] { return reportedSizes().size() == 1; }));
  const pid_t pid = launchedPids(diagnostics)[0];
  clock.advance(2 + kStep);  // stalled (only one line, long ago): terminated
  ASSERT_TRUE(eventually([pid] { return processGone(pid); }));
  letTicksRun();
  EXPECT_EQ(reportedSizes(), (std::vector<Size>{{1920, 1080}}));
}

TEST_F(ObservationTest, StopEndsTheToolAndStartWatchesAgain) {
  writeTool("while :; do echo VORNE_TICK; sleep 0.02; done\n");
  startObservation();
  observation->start();  // a second start keeps the one timer
  ASSERT_TRUE(waitForLaunches(1));
  const pid_t first = launchedPids(diagnostics)[0];
  observation->stop();
  EXPECT_TRUE(eventually([first] { return processGone(first); }));
  clock.advance(1);  // past the restart delay
  letTickIntervalsPass(15);
  EXPECT_EQ(launches(), 1U);  // no timer, no relaunch
  // stop() is also allowed on the observation's own queue.
  observation->queue().sync([this] { observation->stop(); });

  observation->start();
  EXPECT_TRUE(waitForLaunches(2));
}

TEST_F(ObservationTest, DestroyingTheObservationEndsItsTool) {
  writeTool("exec sleep 30\n");
  startObservation();
  ASSERT_TRUE(waitForLaunches(1));
  const pid_t pid = launchedPids(diagnostics)[0];
  observation.reset();
  EXPECT_TRUE(eventually([pid] { return processGone(pid); }));
}

TEST(ObservationDefaults, PointAtResolveAndTheInstalledScript) {
  EXPECT_EQ(defaultFuscriptPath(), "/opt/resolve/libs/Fusion/fuscript");
  EXPECT_EQ(fs::path(defaultScriptPath()).filename(), "resolve-picture-size.lua");
  const ObservationTiming timing;
  EXPECT_EQ(timing.tickInterval, 0.5);
  EXPECT_EQ(timing.stallTimeout, 2);
  EXPECT_EQ(timing.restartDelay, 0.5);
  EXPECT_EQ(timing.missingRetryDelay, 2);
  EXPECT_EQ(timing.failedLaunchDelay, 1);
  EXPECT_EQ(timing.killDelay, 0.5);
}

}  // namespace
