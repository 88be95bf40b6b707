// Child processes started without a shell (posix_spawn semantics: executable path and
// argument vector, never a command line), with optional pipes on standard input and
// output. A child may be tied to the host so that it gets a signal when the host dies
// (PR_SET_PDEATHSIG), so none outlives it.
//
// The child inherits only its standard input, output and error; signal dispositions and
// the signal mask start at their defaults. Its environment is the host's plus
// extraEnvironment, where an entry replaces a host variable of the same name.
//
// Thread: any; one owner. The object never blocks except in wait().
//
// Linux sends the parent-death signal when the *thread* that spawned the child ends, not
// only the process: spawn such children from a thread that lives as long as they should
// (a component's queue, the main thread).
//
// A child started with ownProcessGroup leads a process group of its own, so that what it
// starts in turn (a wrapper script's programs) can be signalled with it: signalGroup(), or
// endProcessGroup() below, which also makes sure nothing of the group survives the host's
// orderly exit.
//
// Writing to standardInput() after the child has closed it raises SIGPIPE, which ends the
// host by default. Use writeStandardInput(), which reports EPIPE instead, or ignore SIGPIPE
// in the process before writing to the descriptor directly.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vorne {

struct ChildProcessOptions {
  enum class Stream { devNull, pipe, inherit };

  std::string executable;                     // absolute path; not looked up in PATH
  std::vector<std::string> arguments;         // argv[1...]; argv[0] is the executable
  std::vector<std::string> extraEnvironment;  // "NAME=value", added to the host's environment
  Stream standardInput = Stream::devNull;
  Stream standardOutput = Stream::devNull;
  Stream standardError = Stream::devNull;
  int parentDeathSignal = 0;     // e.g. SIGTERM; 0: the child may outlive the host
  bool ownProcessGroup = false;  // the child leads a new process group (its pid is the id)
};

class ChildProcess {
 public:
  // Starts a child that nobody waits for (a settings program, say): a process queue
  // reaps it when it ends, so it leaves no zombie. Its pid, or nothing when it could not
  // be started (`error` says why).
  static std::optional<pid_t> spawnDetached(const ChildProcessOptions& options,
                                            std::string* error = nullptr);

  // Nothing when the process cannot be started (including an executable that does not
  // exist or cannot be run); `error` then says why, e.g. "cannot start /path: No such
  // file or directory" (for the caller's status text or diagnostic line).
  static std::unique_ptr<ChildProcess> spawn(const ChildProcessOptions& options,
                                             std::string* error = nullptr);
  ~ChildProcess();  // closes the pipes; neither kills nor waits (see wait/tryWait)
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Write end of the child's standard input / read end of its standard output or error;
  // -1 when not piped or closed. Blocking descriptors, close-on-exec, owned by this
  // object; close with the methods below.
  int standardInput() const { return stdin_; }
  int standardOutput() const { return stdout_; }
  int standardError() const { return stderr_; }
  void closeStandardInput();
  void closeStandardOutput();
  void closeStandardError();
  // Hands the read end of standard output to the caller (e.g. an Asio descriptor, which
  // closes it); -1 when not piped. The object forgets it.
  int takeStandardOutput();

  // write(2) to the child's standard input without raising SIGPIPE in the host: a child
  // that has gone reads as -1 with errno EPIPE. Same results as write(2) otherwise.
  ssize_t writeStandardInput(const void* data, std::size_t size);

  // False once the child is known to have ended (its pid may belong to another process).
  bool sendSignal(int signal);
  // With ownProcessGroup: signals every process of the child's group, the child's end
  // notwithstanding; false once the group is known to be empty (its id may be reused).
  // Without: as sendSignal.
  bool signalGroup(int signal);
  // With ownProcessGroup: whether any process of the group is left (the child counts until
  // it has been waited for). Without: whether the child has not been seen to end.
  bool groupHasMembers();
  // The wait status (as waitpid reports it) once the child has ended, without blocking.
  // A child reaped elsewhere (SIGCHLD ignored) reads as exited with status 255.
  std::optional<int> tryWait();
  int wait();
  bool hasEnded() const { return status_.has_value(); }

 private:
  ChildProcess(pid_t pid, int in, int out, int err, bool ownGroup)
      : pid_(pid), stdin_(in), stdout_(out), stderr_(err), ownGroup_(ownGroup) {}
  pid_t pid_;
  int stdin_;
  int stdout_;
  int stderr_ = -1;
  bool ownGroup_ = false;
  bool groupGone_ = false;
  std::optional<int> status_;
};

// Ends a child started with ownProcessGroup together with its group: SIGTERM to the group
// now, SIGKILL to whatever is left of it `killDelay` seconds later, and reaps the child, on
// a process queue. Should the host exit before then (returning from main or exit()), the
// group gets SIGKILL on the way out, so nothing of it outlives the host. Any thread; the
// caller hands over the child.
void endProcessGroup(std::shared_ptr<ChildProcess> child, double killDelay);
// SIGKILL to every group endProcessGroup is still ending. Runs by itself at exit(); a host
// that ends by _Exit calls it first. Any thread.
void killEndingProcessGroups();

// How a child with a parent-death signal (started by fork) stops inheriting descriptors
// above 2: close_range(CLOSE_RANGE_CLOEXEC) needs Linux 5.11; older kernels get the
// descriptors listed in /proc/self/fd, or without /proc every one below the limit.
// Tests force the fallbacks; the host never sets this.
enum class DescriptorClosing { automatic, listedInProc, upToLimit };
void setDescriptorClosingForTesting(DescriptorClosing mode);

}  // namespace vorne
