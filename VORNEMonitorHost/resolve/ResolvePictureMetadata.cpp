#include "resolve/ResolvePictureMetadata.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "platform/ChildProcess.h"
#include "platform/Diagnostics.h"
#include "resolve/ScriptOutputReader.h"

#ifndef VORNE_RESOLVE_SCRIPT_INSTALL_PATH
#define VORNE_RESOLVE_SCRIPT_INSTALL_PATH "/usr/local/share/vorne-monitor/resolve-picture-size.lua"
#endif

namespace vorne::ResolvePictureMetadata {
namespace {

constexpr const char* kScriptFileName = "resolve-picture-size.lua";

// The file type is checked as well because directories usually pass the execute test too. A
// symbolic link counts as the file it points to.
bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

bool isReadableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), R_OK) == 0;
}

// The tool's parent-death signal fires when the thread that started it ends, so it is
// started from this thread, which lives as long as the host, not from the observation's.
DispatchQueue& spawnQueue() { return processQueue("vorne.monitor.picture-spawn"); }

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit:" + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal:" + std::to_string(WTERMSIG(status));
  return "status:" + std::to_string(status);
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", seconds);
  return text;
}

}  // namespace

double RestartBackoff::afterEnd(double ranFor, const ObservationTiming& timing) {
  if (ranFor >= timing.lastingRun) quickEnds_ = 0;
  double delay = timing.restartDelay;
  for (int i = 0; i < quickEnds_ && delay < timing.restartCeiling; ++i) delay *= 2;
  if (ranFor < timing.lastingRun) ++quickEnds_;
  return std::min(delay, std::max(timing.restartCeiling, timing.restartDelay));
}

std::string defaultFuscriptPath() { return "/opt/resolve/libs/Fusion/fuscript"; }

std::string defaultScriptPath() {
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path executable = fs::read_symlink("/proc/self/exe", error);
  std::vector<fs::path> candidates;
  if (!error) {
    // For /opt/app/bin/host this tries /opt/app/bin first and then /opt/app/share/vorne-monitor.
    const fs::path directory = executable.parent_path();
    candidates.push_back(directory / kScriptFileName);
    candidates.push_back(directory.parent_path() / "share" / "vorne-monitor" / kScriptFileName);
  }
  candidates.emplace_back(VORNE_RESOLVE_SCRIPT_INSTALL_PATH);
  for (const auto& candidate : candidates)
    if (isReadableFile(candidate.string())) return candidate.string();
  // With no readable candidate the install path is returned anyway, so that launch() can name it
  // in its diagnostic. The list is never empty, as that path is added unconditionally.
  return candidates.back().string();
}

struct Observation::State : std::enable_shared_from_this<State> {
  State(DispatchQueue& q, SizeHandler handler, ObservationOptions o)
      : queue(q), onSize(std::move(handler)), options(std::move(o)) {}

  DispatchQueue& queue;
  const SizeHandler onSize;
  const ObservationOptions options;

  std::unique_ptr<DispatchTimer> timer;
  std::shared_ptr<ChildProcess> process;
  std::unique_ptr<asio::posix::stream_descriptor> pipe;
  ScriptOutputReader reader;    // the partial line and the last size reported
  double lastResponse = 0;      // uptime of the last heartbeat or launch
  double launchedAt = 0;        // uptime of the last launch
  RestartBackoff backoff;       // for a tool that keeps ending by itself
  double restartAt = 0;         // earliest uptime for the next launch
  std::uint64_t task = 0;       // changes with every launch and stop; tags the pipe's reads
  std::string reportedProblem;  // why the last launch did not happen, once reported

  double now() const { return options.clock(); }

  void startTimer() {
    if (timer) return;
    timer = std::make_unique<DispatchTimer>(queue, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->tick();
    });
    timer->schedule(0, options.timing.tickInterval);
  }

  void shutDown() {
    // Resetting the timer is also what lets a later startTimer() create a new one.
    if (timer) timer->cancel();
    timer.reset();
    stopTask();
  }

  void tick() {
    const double time = now();
    if (process) {
      const std::optional<int> ended = process->tryWait();
      if (!ended && time - lastResponse <= options.timing.stallTimeout) return;
      double delay = options.timing.restartDelay;
      if (ended) {
        delay = backoff.afterEnd(time - launchedAt, options.timing);
        if (backoff.justStarted())
          writeDiagnosticLine("VORNE_PICTURE_HELPER backoff ran=" + secondsText(time - launchedAt) +
                              " status=" + describeWaitStatus(*ended) +
                              " max-delay=" + secondsText(options.timing.restartCeiling));
      }
      stopTask();
      restartAt = time + delay;
    }
    if (time >= restartAt) launch(time);
  }

  // Says once why nothing runs, and again only after a launch or for another reason, so
  // that a missing Resolve is visible without a line every two seconds.
  void reportUnavailable(std::string reason) {
    if (reason == reportedProblem) return;
    reportedProblem = reason;
    writeDiagnosticLine("VORNE_PICTURE_HELPER unavailable " + reason);
  }

  void launch(double time) {
    if (!isExecutableFile(options.fuscriptPath)) {
      reportUnavailable("reason=no executable fuscript path=" + options.fuscriptPath);
      restartAt = time + options.timing.missingRetryDelay;
      return;
    }
    if (!isReadableFile(options.scriptPath)) {
      reportUnavailable("reason=no script path=" + options.scriptPath);
      restartAt = time + options.timing.missingRetryDelay;
      return;
    }
    ChildProcessOptions command;
    command.executable = options.fuscriptPath;
    command.arguments = {"-l", "lua", options.scriptPath};
    command.extraEnvironment = {"VORNE_PICTURE_WATCH=1"};
    command.standardOutput = ChildProcessOptions::Stream::pipe;
    // Its own group, so that what a wrapper starts ends with it; killed outright with the
    // host, which cannot wait for a tool that ignores SIGTERM.
    command.ownProcessGroup = true;
    command.parentDeathSignal = SIGKILL;
    std::string spawnError;
    std::shared_ptr<ChildProcess> child = spawnQueue().sync(
        [&] { return std::shared_ptr<ChildProcess>(ChildProcess::spawn(command, &spawnError)); });
    if (!child) {
      reportUnavailable("reason=" + spawnError);
      restartAt = time + options.timing.failedLaunchDelay;
      return;
    }
    asio::error_code error;
    auto descriptor = std::make_unique<asio::posix::stream_descriptor>(queue.context());
    descriptor->assign(child->takeStandardOutput(), error);
    if (error) {
      endProcessGroup(std::move(child), options.timing.killDelay);
      restartAt = time + options.timing.failedLaunchDelay;
      return;
    }
    process = std::move(child);
    pipe = std::move(descriptor);
    reader.discardPartialLine();
    lastResponse = time;
    launchedAt = time;
    readMore(++task);
    reportedProblem.clear();
    writeDiagnosticLine("VORNE_PICTURE_HELPER pid=" + std::to_string(process->pid()));
  }

  void stopTask() {
    pipe.reset();  // closes our end; a pending read completes as aborted
    ++task;
    reader.discardPartialLine();
    if (auto taken = std::move(process))
      endProcessGroup(std::move(taken), options.timing.killDelay);
  }

  void readMore(std::uint64_t reading) {
    // The handler shares ownership of the buffer, so it stays valid until the read completes, even
    // if the state has gone by then.
    auto chunk = std::make_shared<std::array<char, 4096>>();
    pipe->async_read_some(
        asio::buffer(*chunk),
        [weak = weak_from_this(), chunk, reading](const asio::error_code& error, std::size_t size) {
          auto self = weak.lock();
          // End of file or a closed pipe: the tick notices that the task has ended.
          if (!self || error || size == 0 || reading != self->task) return;
          self->receive(std::string_view(chunk->data(), size));
          // Checked again because receive() runs the size handler, which may call stop() and so
          // close the pipe.
          if (self->pipe && reading == self->task) self->readMore(reading);
        });
  }

  void receive(std::string_view bytes) {
    const auto result = reader.read(bytes);
    // Only a heartbeat resets the silence clock; other output does not keep a child from being
    // stopped as stalled.
    if (result.sawHeartbeat) lastResponse = now();
    for (const Size& size : result.newSizes) onSize(size);
  }
};

Observation::Observation(SizeHandler onSize, ObservationOptions options)
    : queue_(std::make_unique<DispatchQueue>("vorne.monitor.picture", QualityOfService::utility)),
      state_(std::make_shared<State>(*queue_, std::move(onSize), std::move(options))) {}

Observation::~Observation() {
  // The state is released on the queue, so its timer and pipe are destroyed where their callbacks
  // run and none can be halfway through. The queue goes last because the state refers to it.
  queue_->sync([this] {
    state_->shutDown();
    state_.reset();
  });
  queue_.reset();
}

void Observation::start() {
  queue_->async([weak = std::weak_ptr<State>(state_)] {
    if (auto state = weak.lock()) state->startTimer();
  });
}

void Observation::stop() {
  // Waiting synchronously on the queue from the queue itself would never return, so a call made
  // there, such as from the size handler, shuts down directly.
  if (queue_->isCurrent())
    state_->shutDown();
  else
    queue_->sync([this] { state_->shutDown(); });
}

}  // namespace vorne::ResolvePictureMetadata
