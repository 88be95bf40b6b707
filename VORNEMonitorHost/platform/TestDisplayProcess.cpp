#include "platform/TestDisplayProcess.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <variant>

#include "platform/ChildProcess.h"
#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/HelperReport.h"

namespace vorne {
namespace {

// The helper's parent-death signal fires when the *thread* that started it ends, so the
// helper is always started from this thread, which lives as long as the process.
DispatchQueue& spawnQueue() {
  static DispatchQueue queue("vorne.display.spawn", QualityOfService::utility);
  return queue;
}

int pollTimeout(double seconds) {
  return seconds <= 0 ? 0 : static_cast<int>(std::ceil(seconds * 1000));
}

// True when the child has ended within `seconds`.
bool awaitEnd(ChildProcess& child, int pidFd, double seconds) {
  const double deadline = systemUptime() + seconds;
  for (;;) {
    if (child.tryWait()) return true;
    const double remaining = deadline - systemUptime();
    if (remaining <= 0) return false;
    if (pidFd >= 0) {
      pollfd fd{pidFd, POLLIN, 0};
      ::poll(&fd, 1, pollTimeout(remaining));
    } else {  // kernels before 5.3
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, pollTimeout(remaining))));
    }
  }
}

// Closes the pipes, which ends the helper, and reaps it on a thread of its own.
void endInBackground(std::unique_ptr<ChildProcess> child, double graceSeconds,
                     std::function<void(int)> completion) {
  child->closeStandardInput();
  child->closeStandardOutput();
  std::thread([child = std::move(child), graceSeconds, completion = std::move(completion)] {
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
    if (!awaitEnd(*child, pidFd, graceSeconds)) {
      child->sendSignal(SIGTERM);
      if (!awaitEnd(*child, pidFd, graceSeconds)) child->sendSignal(SIGKILL);
    }
    const int status = child->wait();
    if (pidFd >= 0) ::close(pidFd);
    if (completion) completion(status);
  }).detach();
}

}  // namespace

TestDisplayProcess::TestDisplayProcess(uint32_t displayID, std::unique_ptr<ChildProcess> process,
                                       double closeGraceSeconds)
    : displayID_(displayID),
      pid_(process->pid()),
      process_(std::move(process)),
      closeGraceSeconds_(closeGraceSeconds) {}

TestDisplayProcess::~TestDisplayProcess() { close(); }

void TestDisplayProcess::close(std::function<void(int)> completion) {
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
    if (polled <= 0) continue;
    char buffer[kHelperReportLimit];
    const ssize_t n = ::read(fd, buffer, kHelperReportLimit - line.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      readError = errno;
      break;
    }
    if (n == 0) break;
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
  child->closeStandardOutput();
  return {std::unique_ptr<TestDisplayProcess>(new TestDisplayProcess(
              std::get<uint32_t>(report), std::move(child), options.closeGraceSeconds)),
          {}};
}

}  // namespace vorne
