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
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "platform/Diagnostics.h"
#include "platform/ProcFiles.h"
#include "resolve/ResolvePictureMetadata.h"
#include "tests/support/Eventually.h"

using namespace vorne;
using namespace vorne::ResolvePictureMetadata;
using vorne::testing::eventually;
namespace fs = std::filesystem;

namespace {

constexpr const char* kHelperVariable = "VORNE_OBSERVATION_TEST_HOST";
constexpr const char* kHelperDirectory = "VORNE_OBSERVATION_TEST_DIRECTORY";

// Run as a host (this binary again, with kHelperVariable set to "exit" or "run"), the process
// watches with the tool in kHelperDirectory and a kill delay of a minute. "exit" stops the
// observation once the tool has written its pid file and exits as the host does when it
// quits; "run" keeps watching until it is killed.
const bool hostMode = [] {
  const char* mode = std::getenv(kHelperVariable);
  const char* directory = std::getenv(kHelperDirectory);
  if (!mode || !directory) return false;
  ObservationOptions options;
  options.fuscriptPath = (fs::path(directory) / "fuscript").string();
  options.scriptPath = (fs::path(directory) / "resolve-picture-size.lua").string();
  options.timing.killDelay = 60;
  auto observation = std::make_unique<Observation>([](Size) {}, options);
  observation->start();
  const fs::path pidFile = fs::path(directory) / "tool.pid";
  while (!fs::exists(pidFile)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (std::string(mode) == "exit") {
    observation.reset();
    std::exit(0);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}();

// Real time advances only as far as the fake tools need; the observation's own clock is a
// ManualClock the test moves, so every gating rule is checked at its exact threshold.
constexpr double kTick = 0.01;
// A step that keeps every clock sum exact in binary, so thresholds compare as written.
constexpr double kStep = 1.0 / 64;

bool processGone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The state letter of /proc/PID/stat ('Z' for a zombie), or 0 when it cannot be read.
char processState(pid_t pid) {
  const std::string text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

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

TEST_F(ObservationTest, ToolThatKeepsExitingAtOnceIsRestartedEverLaterAndSaysSoOnce) {
  writeTool("exit 3\n");
  startObservation();
  // Each end is noticed at the clock's time; the next launch waits 0.5 s, then 1, 2, 4 s.
  double delay = 0.5;
  for (std::size_t launch = 1; launch <= 5; ++launch) {
    SCOPED_TRACE(launch);
    ASSERT_TRUE(waitForLaunches(launch));
    ASSERT_TRUE(eventually([&] { return processGone(launchedPids(diagnostics).back()); }));
    letTicksRun();
    clock.advance(delay - kStep);
    letTicksRun();
    EXPECT_EQ(launches(), launch);
    clock.advance(kStep);
    delay *= 2;
  }
  ASSERT_TRUE(waitForLaunches(6));
  const auto backoff = diagnostics.linesTagged("VORNE_PICTURE_HELPER");
  const auto said = std::count_if(backoff.begin(), backoff.end(), [](const std::string& line) {
    return line.rfind("VORNE_PICTURE_HELPER backoff ", 0) == 0;
  });
  EXPECT_EQ(said, 1);
  EXPECT_NE(std::find(backoff.begin(), backoff.end(),
                      "VORNE_PICTURE_HELPER backoff ran=0.00 status=exit:3 max-delay=16.00"),
            backoff.end());
}

TEST(RestartBackoff, DoublesForQuickEndsUpToTheCeilingAndResetsAfterALastingRun) {
  const ObservationTiming timing;  // 0.5 s, lasting after 10 s, at most 16 s
  struct Step {
    double ranFor;
    double delay;
    bool says;
  };
  const Step steps[] = {
      {0.1, 0.5, false}, {0.6, 1, true},   {9.9, 2, false},  {0.1, 4, false},
      {0.1, 8, false},   {0.1, 16, false}, {0.1, 16, false}, {10, 0.5, false},
      {0.1, 0.5, false}, {0.1, 1, true},   {30, 0.5, false},
  };
  RestartBackoff backoff;
  int index = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(index++);
    EXPECT_EQ(backoff.afterEnd(step.ranFor, timing), step.delay);
    EXPECT_EQ(backoff.justStarted(), step.says);
  }
}

// A wrapper whose own child hangs: stopping the tool ends the child too, whether or not
// they listen to SIGTERM.
TEST_F(ObservationTest, StoppingTheToolEndsWhatItStarted) {
  struct Case {
    const char* name;
    const char* prefix;
  };
  for (const Case& c : {Case{"ends on SIGTERM", ""}, Case{"ignores SIGTERM", "trap '' TERM\n"}}) {
    SCOPED_TRACE(c.name);
    const fs::path childPid = directory / "child.pid";
    fs::remove(childPid);
    writeTool(std::string(c.prefix) + "sleep 1000 &\necho $! > " + childPid.string() + ".new\nmv " +
              childPid.string() + ".new " + childPid.string() + "\nwait\n");
    startObservation();
    ASSERT_TRUE(waitForLaunches(1));
    ASSERT_TRUE(eventually([&] { return fs::exists(childPid); }));
    const pid_t child = static_cast<pid_t>(std::stol(readFile(childPid)));
    observation->stop();
    EXPECT_TRUE(eventually([&] { return processGone(child) || processState(child) == 'Z'; }))
        << "the tool's child " << child << " outlived it";
    if (!processGone(child)) ::kill(child, SIGKILL);
    observation.reset();
    TearDown();
    diagnostics.clear();
  }
}

// The host ends while the tool ignores SIGTERM: orderly (after stopping the observation)
// or killed outright. Neither leaves the tool running.
TEST_F(ObservationTest, AToolThatIgnoresTerminateDoesNotOutliveTheHost) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  for (const char* mode : {"exit", "run"}) {
    SCOPED_TRACE(mode);
    const fs::path pidFile = directory / "tool.pid";
    fs::remove(pidFile);
    // Deaf to SIGPIPE too, so the host's end of its pipe does not end it either.
    writeTool("trap '' TERM PIPE\necho $$ > " + pidFile.string() + ".new\nmv " + pidFile.string() +
              ".new " + pidFile.string() + "\nwhile :; do echo VORNE_TICK; sleep 0.2; done\n");
    ChildProcessOptions host;
    host.executable = self;
    host.extraEnvironment = {std::string(kHelperVariable) + "=" + mode,
                             std::string(kHelperDirectory) + "=" + tool().parent_path().string()};
    std::string error;
    auto running = ChildProcess::spawn(host, &error);
    ASSERT_TRUE(running) << error;
    ASSERT_TRUE(eventually([&] { return fs::exists(pidFile); }));
    const pid_t tool = static_cast<pid_t>(std::stol(readFile(pidFile)));
    if (std::string(mode) == "run") running->sendSignal(SIGKILL);
    running->wait();
    // The host's kill delay was a minute: only its end can have ended the tool this soon.
    EXPECT_TRUE(eventually([&] { return processGone(tool) || processState(tool) == 'Z'; }, 5))
        << "the tool " << tool << " outlived the host";
    if (!processGone(tool)) ::kill(-tool, SIGKILL), ::kill(tool, SIGKILL);
  }
}

TEST(ObservationDefaults, PointAtResolveAndTheInstalledScript) {
  EXPECT_EQ(defaultFuscriptPath(), "/opt/resolve/libs/Fusion/fuscript");
  EXPECT_EQ(fs::path(defaultScriptPath()).filename(), "resolve-picture-size.lua");
  const ObservationTiming timing;
  EXPECT_EQ(timing.tickInterval, 0.5);
  EXPECT_EQ(timing.stallTimeout, 2);
  EXPECT_EQ(timing.restartDelay, 0.5);
  EXPECT_EQ(timing.lastingRun, 10);
  EXPECT_EQ(timing.restartCeiling, 16);
  EXPECT_EQ(timing.missingRetryDelay, 2);
  EXPECT_EQ(timing.failedLaunchDelay, 1);
  EXPECT_EQ(timing.killDelay, 0.5);
}

}  // namespace
