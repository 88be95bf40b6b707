// Reads DaVinci Resolve's timeline picture size: keeps Resolve's scripting tool `fuscript`
// running with the program's Lua script, restarts it when it ends or falls silent, and
// reports each new size.
//
// The tool is run as `fuscript -l lua <script>` with the host's environment plus
// VORNE_PICTURE_WATCH=1, standard input and error on /dev/null, standard output read by
// the observation (see ScriptOutputReader.h for the lines). Each launch writes the
// diagnostic line "VORNE_PICTURE_HELPER pid=<pid>". The tool runs in a process group of its
// own: stopping it signals the group (SIGTERM, SIGKILL killDelay later, or at once when the
// host exits first), and the tool itself gets SIGKILL if the host dies. A tool that keeps
// ending by itself is restarted ever later, up to restartCeiling apart, which one line
// "VORNE_PICTURE_HELPER backoff ran=SECONDS status=exit:N max-delay=SECONDS" says.
// Nothing is reported when Resolve or the script is missing or the tool fails: the
// observation only retries, and `onSize` is not called.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/Geometry.h"

namespace vorne::ResolvePictureMetadata {

// Resolve's scripting tool in its Linux install.
std::string defaultFuscriptPath();
// The script installed with the program: next to the executable in a build tree, else in
// the install's share directory (vorne-monitor/resolve-picture-size.lua).
std::string defaultScriptPath();

// Seconds. Tests shorten them; the defaults are the product's.
struct ObservationTiming {
  double tickInterval = 0.5;
  double stallTimeout = 2;       // silence longer than this stops the task
  double restartDelay = 0.5;     // after a task ended or was stopped
  double lastingRun = 10;        // a task that ended sooner by itself doubles the next delay
  double restartCeiling = 16;    // the longest such delay
  double missingRetryDelay = 2;  // while the tool or the script is missing
  double failedLaunchDelay = 1;  // after the tool could not be started
  double killDelay = 0.5;        // SIGTERM, then SIGKILL this much later
};

struct ObservationOptions {
  std::string fuscriptPath = defaultFuscriptPath();
  std::string scriptPath = defaultScriptPath();
  ObservationTiming timing;
  Clock clock = systemUptimeClock();
};

// The delay before a tool that ended by itself runs again: restartDelay after a run of at
// least lastingRun, doubled for every shorter run in a row, at most restartCeiling. Pure.
class RestartBackoff {
 public:
  double afterEnd(double ranFor, const ObservationTiming& timing);
  // True right after the first doubling since the last lasting run: the moment to say so.
  bool justStarted() const { return quickEnds_ == 2; }

 private:
  int quickEnds_ = 0;  // runs in a row shorter than lastingRun
};

// Lifecycle: create (nothing runs) → start() (first tick at once, then one per
// tickInterval) → stop() or destruction (timer cancelled, task terminated). All state
// lives on queue().
class Observation {
 public:
  // Called on queue() with (width, height) in pixels, only when the size differs from the
  // one last reported (which survives restarts of the tool). It must not destroy the
  // observation; hop to the receiver's own queue first.
  using SizeHandler = std::function<void(Size)>;

  explicit Observation(SizeHandler onSize, ObservationOptions options = {});
  // Stops as stop() does and waits for it; must not run on queue().
  ~Observation();
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;

  // Any thread; returns at once. A second start while running does nothing.
  void start();
  // Any thread, queue() included; when called elsewhere it runs synchronously on queue().
  // start() may follow to watch again.
  void stop();

  DispatchQueue& queue() { return *queue_; }

 private:
  struct State;
  std::unique_ptr<DispatchQueue> queue_;  // outlives state_: its timer and pipe live on it
  std::shared_ptr<State> state_;
};

}  // namespace vorne::ResolvePictureMetadata
