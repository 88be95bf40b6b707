// Child processes started without a shell (posix_spawn semantics: executable path and
// argument vector, never a command line), with optional pipes on standard input and
// output. A child may be tied to the host so that it gets a signal when the host dies
// (PR_SET_PDEATHSIG), so none outlives it.
//
// Thread: any; one owner. The object never blocks except in wait().
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorne {

struct ChildProcessOptions {
  enum class Stream { devNull, pipe, inherit };

  std::string executable;              // absolute path; not looked up in PATH
  std::vector<std::string> arguments;  // argv[1...]; argv[0] is the executable
  std::vector<std::string> extraEnvironment;  // "NAME=value", added to the host's environment
  Stream standardInput = Stream::devNull;
  Stream standardOutput = Stream::devNull;
  Stream standardError = Stream::devNull;
  int parentDeathSignal = 0;  // e.g. SIGTERM; 0: the child may outlive the host
};

class ChildProcess {
 public:
  // Nothing when the process cannot be started; `error` then says why (for the caller's
  // status text or diagnostic line).
  static std::unique_ptr<ChildProcess> spawn(const ChildProcessOptions& options,
                                             std::string* error = nullptr);
  ~ChildProcess();  // closes the pipes; neither kills nor waits (see wait/tryWait)
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Write end of the child's standard input / read end of its standard output; -1 when
  // not piped or closed. Owned by this object; close with the methods below.
  int standardInput() const { return stdin_; }
  int standardOutput() const { return stdout_; }
  void closeStandardInput();
  void closeStandardOutput();

  bool sendSignal(int signal);
  // The wait status (as waitpid reports it) once the child has ended, without blocking.
  std::optional<int> tryWait();
  int wait();
  bool hasEnded() const { return status_.has_value(); }

 private:
  ChildProcess(pid_t pid, int in, int out) : pid_(pid), stdin_(in), stdout_(out) {}
  pid_t pid_;
  int stdin_;
  int stdout_;
  std::optional<int> status_;
};

}  // namespace vorne
