// A program started with DISPLAY set for the host tests that run it directly: its
// "key=value" lines read from standard output, lines written to its standard input, ended
// with SIGTERM when the object goes.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"

namespace vorne::test {

class DisplayProgram {
 public:
  struct Streams {
    bool pipeOutput = true;  // otherwise /dev/null
    bool pipeInput = false;  // otherwise the default
  };

  DisplayProgram(const std::string& executable, std::vector<std::string> arguments,
                 const std::string& display, Streams streams) {
    ChildProcessOptions options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.extraEnvironment = {"DISPLAY=" + display};
    if (streams.pipeInput) options.standardInput = ChildProcessOptions::Stream::pipe;
    options.standardOutput = streams.pipeOutput ? ChildProcessOptions::Stream::pipe
                                                : ChildProcessOptions::Stream::devNull;
    options.standardError = ChildProcessOptions::Stream::inherit;
    options.parentDeathSignal = SIGKILL;
    std::string error;
    process_ = ChildProcess::spawn(options, &error);
    EXPECT_TRUE(process_) << error;
  }
  ~DisplayProgram() {
    if (!process_) return;
    process_->sendSignal(SIGTERM);
    process_->wait();
  }

  // The value of the first "key=value" line the program prints.
  std::string readValue(const std::string& key) {
    std::string line;
    char c;
    while (process_ && read(process_->standardOutput(), &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
      line.clear();
    }
    return {};
  }
  // Needs Streams::pipeInput.
  bool say(const std::string& line) {
    const std::string text = line + "\n";
    return process_ &&
           process_->writeStandardInput(text.data(), text.size()) == ssize_t(text.size());
  }

 private:
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace vorne::test
