// The demo Jianying player on a test X server, driven through its standard input the way a
// user drives the real one: resize, hide, close and re-open. Reusable by any test that
// needs a player that changes under the host.
#pragma once

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"

namespace vorne::testing {

class DemoPlayerDriver {
 public:
  // `executable` is vorne-demo-editor; `arguments` follow the mode "jianying".
  static std::unique_ptr<DemoPlayerDriver> start(const std::string& executable,
                                                 const std::string& display,
                                                 std::vector<std::string> arguments = {}) {
    ChildProcessOptions options;
    options.executable = executable;
    options.arguments = {"jianying", "--display", display};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.standardInput = ChildProcessOptions::Stream::pipe;
    options.standardOutput = ChildProcessOptions::Stream::pipe;
    options.standardError = ChildProcessOptions::Stream::inherit;
    options.parentDeathSignal = SIGTERM;
    std::string error;
    auto driver = std::unique_ptr<DemoPlayerDriver>(new DemoPlayerDriver);
    driver->process_ = ChildProcess::spawn(options, &error);
    if (!driver->process_) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    return driver;
  }

  ~DemoPlayerDriver() {
    if (process_ && !process_->hasEnded()) {
      process_->sendSignal(SIGTERM);
      process_->wait();
    }
  }

  int32_t pid() const { return process_->pid(); }

  bool send(const std::string& command) {
    const std::string line = command + "\n";
    return process_->writeStandardInput(line.data(), line.size()) == ssize_t(line.size());
  }

  // The next output line that starts with `prefix`, within `seconds`.
  std::optional<std::string> nextLine(const std::string& prefix, double seconds = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      std::size_t end;
      while ((end = buffered_.find('\n')) != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{process_->standardOutput(), POLLIN, 0};
      if (::poll(&fd, 1, int(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, std::size_t(n));
    }
  }

  // The player's placement as printed: window id, picture rectangle, window size.
  struct Placement {
    uint32_t window = 0;
    int x = 0, y = 0, width = 0, height = 0;  // picture, window pixels
    int windowWidth = 0, windowHeight = 0;
  };
  std::optional<Placement> nextPlacement(double seconds = 5) {
    const auto line = nextLine("picture ", seconds);
    if (!line) return std::nullopt;
    Placement p;
    if (std::sscanf(line->c_str(), "picture window=0x%x rect=%d,%d,%d,%d size=%dx%d", &p.window,
                    &p.x, &p.y, &p.width, &p.height, &p.windowWidth, &p.windowHeight) != 7)
      return std::nullopt;
    return p;
  }

 private:
  DemoPlayerDriver() = default;
  std::unique_ptr<ChildProcess> process_;
  std::string buffered_;
};

}  // namespace vorne::testing
