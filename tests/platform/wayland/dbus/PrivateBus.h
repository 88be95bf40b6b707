// A dbus-daemon of the test's own (a session bus on a socket in a fresh directory), for
// tests that need a bus with nothing on it. Ended when the object goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "platform/ChildProcess.h"

namespace vorne::testing {

class PrivateBus {
 public:
  PrivateBus() {
    char directory[] = "/tmp/vorne-bus.XXXXXX";
    if (!::mkdtemp(directory)) return;
    directory_ = directory;
    ChildProcessOptions options;
    options.executable = "/usr/bin/dbus-daemon";
    options.arguments = {"--session", "--nofork", "--nopidfile", "--print-address=1",
                         "--address=unix:path=" + directory_ + "/bus"};
    options.standardOutput = ChildProcessOptions::Stream::pipe;
    options.standardError = ChildProcessOptions::Stream::inherit;
    options.parentDeathSignal = SIGTERM;
    daemon_ = ChildProcess::spawn(options);
    if (!daemon_) return;
    // The daemon prints its address once it listens.
    std::string line;
    pollfd fd{daemon_->standardOutput(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 5000) > 0) {
      char chunk[256];
      const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
      if (n <= 0) break;
      line.append(chunk, std::size_t(n));
    }
    if (line.find('\n') != std::string::npos) address_ = line.substr(0, line.find('\n'));
  }
  ~PrivateBus() {
    if (daemon_ && !daemon_->hasEnded()) {
      daemon_->sendSignal(SIGTERM);
      daemon_->wait();
    }
    if (!directory_.empty()) {
      ::unlink((directory_ + "/bus").c_str());
      ::rmdir(directory_.c_str());
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  std::string directory_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string address_;
};

}  // namespace vorne::testing
