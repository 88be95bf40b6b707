// The host's handle on the virtual display helper: the program's own executable started
// again with "--virtual-display-helper". The helper reports the display id on one line
// and holds the display until its standard input reaches end of file, which happens when
// this handle closes the pipe or the host dies.
//
// Thread: start() blocks (up to the watchdog) and belongs on a background thread, never
// on the model's executor. The handle has one owner; close() and the destructor never
// block: the process is awaited on a process queue.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/DisplayError.h"

namespace vorne {

class ChildProcess;

class TestDisplayProcess {
 public:
  struct Options {
    std::string executable = "/proc/self/exe";
    // "NAME=value" entries added to the helper's environment (DISPLAY, for one).
    std::vector<std::string> extraEnvironment;
    double watchdogSeconds = 6.0;  // the helper is terminated when it has not reported by then
    // After close, a helper that has not ended is sent SIGTERM after this long, and
    // SIGKILL after as long again, so that shutting down cannot hang on it: the host's
    // shutdown deadline must leave room for both and for removing what it left.
    double closeGraceSeconds = 1.5;
  };

  struct StartResult {
    std::unique_ptr<TestDisplayProcess> process;  // set on success
    DisplayError error;                           // the reason when `process` is null
  };

  // Starts the helper and reads its line. Fails with the helper's own text, with
  // "测试副屏未能启动" when it ends or is stopped by the watchdog without a line, with
  // "找不到测试副屏程序" when the executable is missing, or with the system's reason when
  // it cannot be started or read.
  static StartResult start(const Options& options);
  static StartResult start() { return start(Options{}); }

  // Without close(): closes the pipe all the same; the helper ends and is reaped in the
  // background.
  ~TestDisplayProcess();
  TestDisplayProcess(const TestDisplayProcess&) = delete;
  TestDisplayProcess& operator=(const TestDisplayProcess&) = delete;

  uint32_t displayID() const { return displayID_; }
  pid_t pid() const { return pid_; }

  // Closes the pipe; the helper removes the display and exits. `completion` gets the wait
  // status (as waitpid reports it) once the process has ended, or -1 when it has not ended
  // a second after SIGKILL (it is reaped later), on a process queue that every helper's end
  // shares: it must not block; hop to your own queue from there. Only the first call does
  // anything.
  void close(std::function<void(int waitStatus)> completion = {});

 private:
  TestDisplayProcess(uint32_t displayID, std::unique_ptr<ChildProcess> process,
                     double closeGraceSeconds);

  uint32_t displayID_;
  pid_t pid_;
  std::unique_ptr<ChildProcess> process_;  // null once closed
  double closeGraceSeconds_;
};

}  // namespace vorne
