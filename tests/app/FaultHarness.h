// Helpers for breaking the sources of a running headless host from outside: an X server of
// the test's own, the processes the host started (found in /proc), and the monitors an X
// server lists.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ChildProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcFs.h"

namespace vorne::test {

using vorne::testing::parentOf;
using vorne::testing::processArguments;
using vorne::testing::processGone;

// The first child of `parent` whose arguments contain every one of `wanted` (in order,
// side by side), 0 when there is none.
inline pid_t childWithArguments(pid_t parent, const std::vector<std::string>& wanted) {
  for (const pid_t pid : vorne::testing::childrenOf(parent)) {
    const auto arguments = processArguments(pid);
    for (std::size_t i = 0; i + wanted.size() <= arguments.size(); ++i) {
      if (std::equal(wanted.begin(), wanted.end(), arguments.begin() + long(i))) return pid;
    }
  }
  return 0;
}

// Waits up to `seconds` for `found` to give a non-zero pid.
template <class Find>
pid_t waitForProcess(Find found, double seconds) {
  pid_t pid = 0;
  // Each look reads /proc: a few times a second is enough.
  vorne::testing::eventually([&] { return (pid = found()) != 0; }, seconds,
                             std::chrono::milliseconds(50));
  return pid;
}

// Runs a tool with DISPLAY set and returns its standard output, nothing when it failed or
// did not end within 10 s.
inline std::optional<std::string> toolOutput(const std::string& display, const std::string& tool,
                                             std::vector<std::string> arguments) {
  ChildProcessOptions options;
  options.executable = tool;
  options.arguments = std::move(arguments);
  options.extraEnvironment = {"DISPLAY=" + display};
  options.standardOutput = ChildProcessOptions::Stream::pipe;
  auto child = ChildProcess::spawn(options);
  if (!child) return std::nullopt;
  std::string out;
  pollfd fd{child->standardOutput(), POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (::poll(&fd, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, std::size_t(n));
  }
  if (!child->tryWait()) child->sendSignal(SIGKILL);
  const int status = child->wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// `xrandr --listmonitors` of the display, nothing when it could not be read.
inline std::optional<std::string> listMonitors(const std::string& display) {
  return toolOutput(display, "/usr/bin/xrandr", {"--listmonitors"});
}

// The screen's size as `xrandr` reports it ("current 1920 x 1080"), empty when unknown.
inline std::string screenSize(const std::string& display) {
  const auto out = toolOutput(display, "/usr/bin/xrandr", {"--current"});
  if (!out) return {};
  const auto at = out->find("current ");
  if (at == std::string::npos) return {};
  return out->substr(at + 8, out->find(',', at) - at - 8);
}

// An X server of the test's own (display number chosen by the server), so that stopping or
// killing it disturbs no other test: Xvfb, or Xorg with the dummy driver when monitors must
// be added. Ended with the object.
class PrivateXServer {
 public:
  enum class Kind { xvfb, xorgDummy };
  static std::unique_ptr<PrivateXServer> start(Kind kind) {
    ChildProcessOptions options;
    auto server = std::unique_ptr<PrivateXServer>(new PrivateXServer);
    if (kind == Kind::xvfb) {
      options.executable = "/usr/bin/Xvfb";
      options.arguments = {"-screen", "0", "1600x900x24", "+extension", "Composite"};
    } else {
      options.executable = "/usr/bin/Xorg";
      server->log_ = std::filesystem::temp_directory_path() /
                     ("vorne-fault-xorg-" + std::to_string(::getpid()) + ".log");
      options.arguments = {"-config",     VORNE_SOURCE_DIR "/scripts/env/xorg-dummy.conf",
                           "-logfile",    server->log_,
                           "-novtswitch", "-sharevts"};
    }
    for (const char* a : {"-displayfd", "1", "-nolisten", "tcp", "-noreset"})
      options.arguments.push_back(a);
    options.standardOutput = ChildProcessOptions::Stream::pipe;
    options.standardError = ChildProcessOptions::Stream::devNull;
    options.parentDeathSignal = SIGKILL;
    server->process_ = ChildProcess::spawn(options);
    if (!server->process_) return nullptr;
    std::string line;
    pollfd fd{server->process_->standardOutput(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 20000) > 0) {
      char chunk[32];
      const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
      if (n <= 0) break;
      line.append(chunk, std::size_t(n));
    }
    if (line.find('\n') == std::string::npos) return nullptr;
    server->display_ = ":" + line.substr(0, line.find('\n'));
    return server;
  }
  ~PrivateXServer() {
    kill();
    if (!log_.empty()) {
      std::error_code ignored;
      std::filesystem::remove(log_, ignored);
      std::filesystem::remove(log_.string() + ".old", ignored);
    }
  }

  const std::string& display() const { return display_; }
  void pause() { process_->sendSignal(SIGSTOP); }
  void resume() { process_->sendSignal(SIGCONT); }
  void kill() {
    if (process_->hasEnded()) return;
    process_->sendSignal(SIGCONT);
    process_->sendSignal(SIGKILL);
    process_->wait();
  }

 private:
  PrivateXServer() = default;
  std::unique_ptr<ChildProcess> process_;
  std::string display_;
  std::filesystem::path log_;
};

}  // namespace vorne::test
