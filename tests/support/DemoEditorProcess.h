// vorne-demo-editor as a child of a test: started with its standard output (and, when asked,
// its standard input) piped, read line by line with deadlines, ended when the object goes.
// The capture, demo-editor and host tests wrap it in the shape each of them reads best.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ChildProcess.h"

namespace vorne::testing {

// What the demo editor prints about one placement of its window:
// "picture window=0x... rect=X,Y,W,H size=WxH".
struct DemoPictureLine {
  uint32_t window = 0;
  int x = 0, y = 0, width = 0, height = 0;  // the picture rectangle in window pixels
  int windowWidth = 0, windowHeight = 0;
};

inline std::optional<DemoPictureLine> parseDemoPictureLine(const std::string& line) {
  DemoPictureLine p;
  if (std::sscanf(line.c_str(), "picture window=0x%x rect=%d,%d,%d,%d size=%dx%d", &p.window, &p.x,
                  &p.y, &p.width, &p.height, &p.windowWidth, &p.windowHeight) != 7)
    return std::nullopt;
  return p;
}

class DemoEditorProcess {
 public:
  struct Options {
    std::string executable;
    std::vector<std::string> arguments;
    std::vector<std::string> extraEnvironment;
    bool input = false;  // pipe standard input for send()
    int parentDeathSignal = SIGTERM;
  };

  explicit DemoEditorProcess(const Options& options) {
    ChildProcessOptions child;
    child.executable = options.executable;
    child.arguments = options.arguments;
    child.extraEnvironment = options.extraEnvironment;
    if (options.input) child.standardInput = ChildProcessOptions::Stream::pipe;
    child.standardOutput = ChildProcessOptions::Stream::pipe;
    child.standardError = ChildProcessOptions::Stream::inherit;
    child.parentDeathSignal = options.parentDeathSignal;
    process_ = ChildProcess::spawn(child, &error_);
  }
  ~DemoEditorProcess() { quit(); }
  DemoEditorProcess(const DemoEditorProcess&) = delete;
  DemoEditorProcess& operator=(const DemoEditorProcess&) = delete;

  bool started() const { return process_ != nullptr; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return process_->pid(); }
  bool running() { return process_ && !process_->hasEnded() && !process_->tryWait(); }

  // Ends the editor and waits for it; nothing when it has already ended.
  void quit() {
    if (!process_ || process_->hasEnded()) return;
    process_->sendSignal(SIGTERM);
    process_->wait();
  }

  bool send(const std::string& command) {
    const std::string line = command + "\n";
    return process_->writeStandardInput(line.data(), line.size()) == ssize_t(line.size());
  }

  // The next output line that `matches`, within `seconds`; nothing after that or once the
  // editor has closed its output. Every line read is kept in lines().
  template <class Match>
  std::optional<std::string> nextLine(Match&& matches, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      std::size_t end;
      while ((end = buffered_.find('\n')) != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        lines_.push_back(line);
        if (matches(line)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !process_) return std::nullopt;
      pollfd fd{process_->standardOutput(), POLLIN, 0};
      if (::poll(&fd, 1, int(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, std::size_t(n));
    }
  }
  std::optional<std::string> nextLineStartingWith(const std::string& prefix, double seconds) {
    return nextLine([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, seconds);
  }
  std::optional<DemoPictureLine> nextPicture(double seconds) {
    std::optional<DemoPictureLine> picture;
    nextLine([&](const std::string& line) { return bool(picture = parseDemoPictureLine(line)); },
             seconds);
    return picture;
  }

  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::string error_;
  std::string buffered_;
  std::vector<std::string> lines_;
};

}  // namespace vorne::testing
