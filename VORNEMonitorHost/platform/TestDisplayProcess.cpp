#include "platform/TestDisplayProcess.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <variant>

#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/HelperReport.h"

namespace vorne {
namespace {

// The helper's parent-death signal fires when the *thread* that started it ends, so the
// helper is always started from this thread, which lives as long as the process.
DispatchQueue& spawnQueue() { return processQueue("vorne.display.spawn"); }

// Rounds up, so that 0.4 ms left becomes a 1 ms wait instead of a zero timeout that would spin
// until the deadline.
int pollTimeout(double seconds) {
  return seconds <= 0 ? 0 : static_cast<int>(std::ceil(seconds * 1000));
}

// How long after SIGKILL the completion stops waiting for a helper that has not ended (it
// is still reaped when it does).
constexpr double kGiveUpAfterKill = 1.0;

// A helper being ended: SIGTERM once the grace has passed, SIGKILL after as long again.
struct Ending {
  std::shared_ptr<ChildProcess> child;
  std::function<void(int)> completion;
  double terminateAt;
  double killAt;
  bool terminated = false;
  bool killed = false;

  void complete(int status) {
    if (auto done = std::exchange(completion, nullptr)) done(status);
  }
};

// Checks without blocking, so one helper that takes its time holds up no other.
void checkEnding(std::shared_ptr<Ending> ending) {
  if (auto status = ending->child->tryWait()) {
    ending->complete(*status);
    return;
  }
  const double now = systemUptime();
  // The host's shutdown waits on this: it must go on even if the helper cannot be ended.
  if (now >= ending->killAt + kGiveUpAfterKill) ending->complete(-1);
  if (!ending->terminated && now >= ending->terminateAt) {
    ending->terminated = true;
    ending->child->sendSignal(SIGTERM);
  }
  if (!ending->killed && now >= ending->killAt) {
    ending->killed = true;
    ending->child->sendSignal(SIGKILL);
  }
  processQueue("vorne.display.reaper").asyncAfter(0.02, [ending] { checkEnding(ending); });
}

// Closes the pipes, which ends the helper, and reaps it on a process queue.
void endInBackground(std::unique_ptr<ChildProcess> child, double graceSeconds,
                     std::function<void(int)> completion) {
  child->closeStandardInput();
  child->closeStandardOutput();
  const double now = systemUptime();
  // With a grace of 5 s, SIGTERM is due 5 s from now and SIGKILL 10 s from now.
  auto ending = std::make_shared<Ending>(
      Ending{std::move(child), std::move(completion), now + graceSeconds, now + 2 * graceSeconds});
  processQueue("vorne.display.reaper").async([ending] { checkEnding(ending); });
}

}  // namespace

// `pid_` is declared before `process_`, so the id is read before the pointer is moved away; keep
// that order.
TestDisplayProcess::TestDisplayProcess(uint32_t displayID, std::unique_ptr<ChildProcess> process,
                                       double closeGraceSeconds)
    : displayID_(displayID),
      pid_(process->pid()),
      process_(std::move(process)),
      closeGraceSeconds_(closeGraceSeconds) {}

TestDisplayProcess::~TestDisplayProcess() { close(); }

void TestDisplayProcess::close(std::function<void(int)> completion) {
  // A repeated call returns here, and its completion never runs.
  if (!process_) return;
  endInBackground(std::move(process_), closeGraceSeconds_, std::move(completion));
}

TestDisplayProcess::StartResult TestDisplayProcess::start(const Options& options) {
  if (::access(options.executable.c_str(), X_OK) != 0)
    return {nullptr, DisplayError{DisplayErrorText::executableMissing}};

  ChildProcessOptions spawn;
  spawn.executable = options.executable;
  spawn.arguments = {"--virtual-display-helper"};
  spawn.extraEnvironment = options.extraEnvironment;
  spawn.standardInput = ChildProcessOptions::Stream::pipe;
  spawn.standardOutput = ChildProcessOptions::Stream::pipe;
  spawn.standardError = ChildProcessOptions::Stream::inherit;
  spawn.parentDeathSignal = SIGTERM;
  std::string spawnError;
  std::unique_ptr<ChildProcess> child =
      spawnQueue().sync([&] { return ChildProcess::spawn(spawn, &spawnError); });
  if (!child)
    return {nullptr, DisplayError{spawnError.empty() ? DisplayErrorText::didNotStart : spawnError}};

  // One line of at most kHelperReportLimit bytes, within the watchdog's time.
  std::string line;
  int readError = 0;
  const int fd = child->standardOutput();
  const double deadline = systemUptime() + options.watchdogSeconds;
  while (line.size() < kHelperReportLimit) {
    // Recomputed on each pass, so interrupted calls and partial reads cannot stretch the
    // watchdog's time.
    const double remaining = deadline - systemUptime();
    if (remaining <= 0) {
      if (!child->tryWait()) child->sendSignal(SIGTERM);
      break;
    }
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, pollTimeout(remaining));
    if (polled < 0 && errno != EINTR) {
      readError = errno;
      break;
    }
    // After a timeout the next pass finds the deadline gone and ends the wait.
    if (polled <= 0) continue;
    char buffer[kHelperReportLimit];
    const ssize_t n = ::read(fd, buffer, kHelperReportLimit - line.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      readError = errno;
      break;
    }
    // End of file: the helper's output is closed, and whatever arrived so far is judged as the
    // line.
    if (n == 0) break;
    // The newline and anything after it are dropped.
    if (const void* feed = std::memchr(buffer, '\n', static_cast<std::size_t>(n))) {
      line.append(buffer, static_cast<const char*>(feed) - buffer);
      break;
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }

  if (readError != 0) {
    endInBackground(std::move(child), options.closeGraceSeconds, {});
    return {nullptr, DisplayError{std::strerror(readError)}};
  }
  auto report = interpretHelperReport(line);
  if (auto* error = std::get_if<DisplayError>(&report)) {
    endInBackground(std::move(child), options.closeGraceSeconds, {});
    return {nullptr, std::move(*error)};
  }
  // Standard input stays open in the handle, since its end of file is what ends the helper.
  child->closeStandardOutput();
  return {std::unique_ptr<TestDisplayProcess>(new TestDisplayProcess(
              std::get<uint32_t>(report), std::move(child), options.closeGraceSeconds)),
          {}};
}

}  // namespace vorne
