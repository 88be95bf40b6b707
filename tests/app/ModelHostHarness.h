// Runs the real executables for end-to-end tests of the headless model host: the host
// (`vorne-monitor --headless --port N --name NAME`) with its status and message lines
// collected from standard error and its diagnostic lines from standard output, commands
// written to its standard input, and demo editors on the test X server.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ChildProcess.h"
#include "tests/support/DemoEditorProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/ProcFs.h"
#include "tests/support/XrandrMonitors.h"

namespace vorne::test {

// Sends `signal` and waits up to `seconds` for the process to end; a process still running
// then is killed and nothing is returned.
inline std::optional<int> endedAfterSignal(ChildProcess& process, int signal, double seconds) {
  if (!process.sendSignal(signal)) return std::nullopt;
  std::optional<int> status;
  for (int i = 0; i < int(seconds * 50) && !status; ++i) {
    status = process.tryWait();
    if (!status) usleep(20 * 1000);
  }
  if (!status) {
    process.sendSignal(SIGKILL);
    process.wait();
  }
  return status;
}

// Collects the lines a child writes to one pipe, on a thread of its own.
class LineCollector {
 public:
  explicit LineCollector(int fd, bool echo) : fd_(fd), echo_(echo) {
    thread_ = std::thread([this] { run(); });
  }
  ~LineCollector() {
    if (thread_.joinable()) thread_.join();
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits for a line that `matches`, looking at lines from index `from` on; its index, or
  // nothing after `seconds`.
  template <class Match>
  std::optional<std::size_t> waitFor(Match matches, double seconds, std::size_t from = 0) {
    std::unique_lock lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      for (std::size_t i = from; i < lines_.size(); ++i)
        if (matches(lines_[i])) return i;
      if (ended_ || changed_.wait_until(lock, until) == std::cv_status::timeout) {
        for (std::size_t i = from; i < lines_.size(); ++i)
          if (matches(lines_[i])) return i;
        return std::nullopt;
      }
    }
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  void run() {
    std::string line;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] != '\n') {
          line += buffer[i];
          continue;
        }
        if (echo_) std::fprintf(stderr, "  host| %s\n", line.c_str());
        std::lock_guard lock(mutex_);
        lines_.push_back(std::exchange(line, {}));
        changed_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  int fd_;
  bool echo_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread thread_;
};

// The headless model host as a child process.
class ModelHost {
 public:
  ModelHost(const std::string& executable, const std::string& display, uint16_t port,
            const std::string& name, std::vector<std::string> extraArguments = {}, bool echo = true,
            std::vector<std::string> extraEnvironment = {}) {
    ChildProcessOptions options;
    options.executable = executable;
    options.arguments = {"--headless", "--port", std::to_string(port), "--name", name};
    options.arguments.insert(options.arguments.end(), extraArguments.begin(), extraArguments.end());
    options.extraEnvironment = {"DISPLAY=" + display};
    options.extraEnvironment.insert(options.extraEnvironment.end(), extraEnvironment.begin(),
                                    extraEnvironment.end());
    options.standardInput = ChildProcessOptions::Stream::pipe;
    options.standardOutput = ChildProcessOptions::Stream::pipe;
    options.standardError = ChildProcessOptions::Stream::pipe;
    options.parentDeathSignal = SIGKILL;
    process_ = ChildProcess::spawn(options, &error_);
    if (!process_) return;
    errors_ = std::make_unique<LineCollector>(process_->standardError(), echo);
    diagnostics_ = std::make_unique<LineCollector>(process_->standardOutput(), false);
  }
  ~ModelHost() {
    if (process_ && !process_->hasEnded()) {
      process_->sendSignal(SIGKILL);
      process_->wait();
    }
  }

  bool running() const { return process_ != nullptr; }
  const std::string& spawnError() const { return error_; }

  // Waits for "status: TEXT" (after the line index `from`); true when it came.
  bool waitForStatus(const std::string& text, double seconds, std::size_t from = 0) {
    return errors_
        ->waitFor([&](const std::string& l) { return l == "status: " + text; }, seconds, from)
        .has_value();
  }
  bool waitForStatusPrefix(const std::string& prefix, double seconds, std::size_t from = 0) {
    return errors_
        ->waitFor([&](const std::string& l) { return l.rfind("status: " + prefix, 0) == 0; },
                  seconds, from)
        .has_value();
  }
  bool waitForErrorLine(const std::string& prefix, double seconds, std::size_t from = 0) {
    return errors_
        ->waitFor([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, seconds, from)
        .has_value();
  }
  std::optional<std::string> waitForDiagnostic(const std::string& prefix, double seconds,
                                               std::size_t from = 0) {
    auto at = diagnostics_->waitFor([&](const std::string& l) { return l.rfind(prefix, 0) == 0; },
                                    seconds, from);
    if (!at) return std::nullopt;
    return diagnostics_->lines()[*at];
  }
  std::vector<std::string> statusLines() const {
    std::vector<std::string> out;
    for (const auto& l : errors_->lines())
      if (l.rfind("status: ", 0) == 0) out.push_back(l.substr(8));
    return out;
  }
  std::size_t errorLineCount() const { return errors_->size(); }
  std::size_t diagnosticLineCount() const { return diagnostics_->size(); }
  std::vector<std::string> errorLines() const { return errors_->lines(); }
  std::vector<std::string> diagnosticLines() const { return diagnostics_->lines(); }
  pid_t pid() const { return process_->pid(); }

  // The host's own child processes (the clean-feed helper), from /proc.
  std::vector<pid_t> children() const { return vorne::testing::livingChildrenOf(process_->pid()); }

  void command(const std::string& line) {
    const std::string text = line + "\n";
    process_->writeStandardInput(text.data(), text.size());
  }
  void closeInput() { ::close(process_->standardInput()); }
  bool signal(int number) { return process_->sendSignal(number); }

  // True once the host has answered a command sent now (an unknown one, so nothing
  // changes): it is alive and reads its input, shown by an answer rather than by time.
  bool answersCommands(double seconds = 10) {
    const std::size_t from = errorLineCount();
    command("are-you-there");
    return waitForErrorLine("vorne-monitor: unknown command \"are-you-there\"", seconds, from);
  }

  // True when the host is still running after `seconds`.
  bool keepsRunningFor(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      if (process_->tryWait()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  // The exit status once the host has ended, or nothing after `seconds` (then killed).
  std::optional<int> waitForExit(double seconds) {
    std::optional<int> status;
    if (testing::eventually([&] { return (status = process_->tryWait()).has_value(); }, seconds))
      return status;
    process_->sendSignal(SIGKILL);
    process_->wait();
    return std::nullopt;
  }

 private:
  std::string error_;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<LineCollector> errors_;
  std::unique_ptr<LineCollector> diagnostics_;
};

// What the demo editor printed about one placement of its window.
struct DemoPicture {
  std::string window;                       // "0x..."
  int x = 0, y = 0, width = 0, height = 0;  // the picture rectangle in window pixels
  int windowWidth = 0, windowHeight = 0;
};

inline std::optional<DemoPicture> parseDemoPicture(const std::string& line) {
  const auto parsed = testing::parseDemoPictureLine(line);
  if (!parsed) return std::nullopt;
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", unsigned(parsed->window));
  return DemoPicture{text,           parsed->x,           parsed->y,           parsed->width,
                     parsed->height, parsed->windowWidth, parsed->windowHeight};
}

// A demo editor window on the test X server; ended when the object goes.
class DemoEditor {
 public:
  // Full-screen modes show their window only once their monitor exists: pass
  // waitForWindow false for those.
  DemoEditor(const std::string& executable, const std::string& display,
             std::vector<std::string> arguments, bool waitForWindow = true)
      : process_({executable, std::move(arguments), {"DISPLAY=" + display}, true, SIGKILL}) {
    if (!process_.started() || !waitForWindow) return;
    // Until the editor has shown its window or ended.
    process_.nextLine([this](const std::string& line) { return noteWindow(line); }, kForever);
  }
  void quit() { process_.quit(); }
  // One of its standard-input commands ("hide", "show", "close", ...).
  bool send(const std::string& command) { return process_.send(command); }
  // The window id it printed ("0x..."), empty when it printed none.
  const std::string& window() const { return window_; }
  pid_t pid() const { return process_.pid(); }
  bool running() { return process_.running(); }

  // The next "picture" line within `seconds` (full-screen modes print theirs once their
  // monitor exists); nothing when none came.
  std::optional<DemoPicture> nextPicture(double seconds = 10) {
    const auto line = process_.nextLine(
        [this](const std::string& l) {
          noteWindow(l);
          return parseDemoPicture(l).has_value();
        },
        seconds);
    return line ? parseDemoPicture(*line) : std::nullopt;
  }

 private:
  static constexpr double kForever = 24 * 3600;
  bool noteWindow(const std::string& line) {
    if (line.rfind("window=", 0) != 0) return false;
    window_ = line.substr(7);
    return true;
  }

  testing::DemoEditorProcess process_;
  std::string window_;
};

// The names of the X server's RandR monitors, as `xrandr --listmonitors` prints them.
inline std::vector<std::string> monitorNames(const std::string& display) {
  std::vector<std::string> names;
  for (const auto& m : testing::listedMonitors(display)) names.push_back(m.name);
  return names;
}

}  // namespace vorne::test
