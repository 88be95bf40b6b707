#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/Clock.h"
#include "platform/Dispatch.h"
#include "platform/FileDescriptor.h"

extern char** environ;

namespace vorne {
namespace {

// Signals a host may ignore or block that a child expects at their defaults (an ignored
// SIGPIPE would survive exec and make `cat` and friends spin on EPIPE).
constexpr int kResetSignals[] = {SIGPIPE, SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                 SIGUSR1, SIGUSR2, SIGCHLD, SIGALRM};

using Fd = FileDescriptor;

std::string errorText(std::string_view what, int code) {
  return std::string(what) + ": " + std::strerror(code);
}

// Child-side descriptors are moved above 2 so that dup2 onto 0..2 always yields a fresh
// descriptor without close-on-exec, even when the host runs with 0..2 closed.
bool moveAboveStandardStreams(Fd& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

struct StreamEnds {
  Fd child;   // becomes 0, 1 or 2 in the child; invalid for inherit
  Fd parent;  // kept by the host; invalid unless piped
};

// Fills `ends` for one stream and on failure sets `error`. `childReads` is true for standard input
// and decides which pipe end goes to the child. Descriptors opened before a failure are closed by
// the caller's StreamEnds.
bool prepareStream(ChildProcessOptions::Stream stream, bool childReads, StreamEnds& ends,
                   std::string& error) {
  using Stream = ChildProcessOptions::Stream;
  switch (stream) {
    case Stream::inherit:
      // With no child end, the spawn code skips dup2 and the child keeps the host's stream.
      return true;
    case Stream::devNull:
      ends.child.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (ends.child.get() < 0) {
        error = errorText("cannot open /dev/null", errno);
        return false;
      }
      break;
    case Stream::pipe: {
      int fds[2];
      // Close-on-exec from the start, so a child started meanwhile by another thread does not keep
      // these ends across exec.
      if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = errorText("cannot create a pipe", errno);
        return false;
      }
      ends.child.reset(childReads ? fds[0] : fds[1]);
      ends.parent.reset(childReads ? fds[1] : fds[0]);
      break;
    }
  }
  if (!moveAboveStandardStreams(ends.child)) {
    error = errorText("cannot duplicate a descriptor", errno);
    return false;
  }
  return true;
}

// Copies the host's environment without the names that `extra` sets, then appends `extra`. With
// "A=0" in the host and {"A=1", "A=2"} added, the child gets just "A=2".
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> result;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view name = nameOf(*entry);
    bool replaced = false;
    for (const auto& added : extra) replaced = replaced || nameOf(added) == name;
    if (!replaced) result.emplace_back(*entry);
  }
  // A later entry of the same name in `extra` wins, as with repeated setenv.
  for (std::size_t i = 0; i < extra.size(); ++i) {
    bool overridden = false;
    for (std::size_t j = i + 1; j < extra.size(); ++j)
      overridden = overridden || nameOf(extra[j]) == nameOf(extra[i]);
    if (!overridden) result.push_back(extra[i]);
  }
  return result;
}

// Makes the null-terminated array that exec expects. The pointers lead into `strings`, which must
// outlive the result and stay unchanged.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

int spawnWithPosixSpawn(pid_t& pid, const char* path, char* const* argv, char* const* envp,
                        const StreamEnds* ends, bool ownGroup) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc != 0) return rc;
  rc = posix_spawnattr_init(&attributes);
  if (rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return rc;
  }
  for (int target = 0; target < 3 && rc == 0; ++target)
    if (ends[target].child.get() >= 0)
      rc = posix_spawn_file_actions_adddup2(&actions, ends[target].child.get(), target);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t defaults;
  sigset_t mask;
  sigemptyset(&defaults);
  sigemptyset(&mask);
  for (int signal : kResetSignals) sigaddset(&defaults, signal);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes, &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes, &mask);
  if (rc == 0 && ownGroup) rc = posix_spawnattr_setpgroup(&attributes, 0);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                   (ownGroup ? POSIX_SPAWN_SETPGROUP : 0));
  if (rc == 0) rc = posix_spawn(&pid, path, &actions, &attributes, argv, envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

// Atomic because spawns on any thread read it while a test may change it.
std::atomic<DescriptorClosing> gDescriptorClosing{DescriptorClosing::automatic};

// Marks every descriptor from `lowest` on close-on-exec (so the report pipe keeps working
// until exec). Async-signal-safe: raw system calls only, no allocation.
bool markCloseOnExecFrom(int lowest, DescriptorClosing mode, long limit) {
  if (mode == DescriptorClosing::automatic &&
      ::syscall(SYS_close_range, unsigned(lowest), ~0U, CLOSE_RANGE_CLOEXEC) == 0)
    return true;
  // ENOSYS before Linux 5.9, EINVAL for the flag before 5.11.
  if (mode != DescriptorClosing::upToLimit) {
    const int directory = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
      alignas(8) char entries[4096];
      long got;
      // The raw call fills a buffer on the stack, whereas opendir would allocate, which is not
      // allowed after fork in a threaded host.
      while ((got = ::syscall(SYS_getdents64, directory, entries, sizeof entries)) > 0) {
        for (long at = 0; at < got;) {
          struct Entry {
            uint64_t inode;
            int64_t offset;
            unsigned short length;
            unsigned char type;
            char name[1];
          };
          const auto* entry = reinterpret_cast<const Entry*>(entries + at);
          at += entry->length;
          int fd = 0;
          // Entries that are not plain numbers, such as "." and "..", are passed over.
          bool number = entry->name[0] != '\0';
          for (const char* c = entry->name; *c && number; ++c) {
            if (*c < '0' || *c > '9') number = false;
            fd = fd * 10 + (*c - '0');
          }
          if (number && fd >= lowest && fd != directory) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
      }
      ::close(directory);
      // Zero marks the end of the listing. On a read error the listing may be incomplete, so the
      // loop below covers the whole range.
      if (got == 0) return true;
    }
  }
  for (long fd = lowest; fd < limit; ++fd) ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
  return true;
}

// Only async-signal-safe calls between fork and execve. Reports errno through `report`
// (close-on-exec, so a successful exec closes it and the parent reads end of file).
[[noreturn]] void runChild(pid_t host, int deathSignal, bool ownGroup, const char* path,
                           char* const* argv, char* const* envp, const StreamEnds* ends, int report,
                           DescriptorClosing closing, long descriptorLimit) {
  auto fail = [report](int code) {
    while (::write(report, &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, deathSignal) != 0) fail(errno);
  // The host may have died before the line above took effect; the signal would never come.
  if (::getppid() != host) ::_exit(127);
  if (ownGroup && ::setpgid(0, 0) != 0) fail(errno);
  for (int target = 0; target < 3; ++target)
    if (ends[target].child.get() >= 0 && ::dup2(ends[target].child.get(), target) < 0) fail(errno);
  if (!markCloseOnExecFrom(3, closing, descriptorLimit)) fail(errno);
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signal : kResetSignals) ::sigaction(signal, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, envp);
  fail(errno);
  ::_exit(127);  // not reached
}

int spawnWithDeathSignal(pid_t& pid, int deathSignal, bool ownGroup, const char* path,
                         char* const* argv, char* const* envp, const StreamEnds* ends) {
  int reportFds[2];
  if (::pipe2(reportFds, O_CLOEXEC) != 0) return errno;
  Fd reportRead(reportFds[0]);
  Fd reportWrite(reportFds[1]);

  rlimit descriptors{};
  const long descriptorLimit =
      ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY
          ? long(descriptors.rlim_cur)
          : 65536;
  const DescriptorClosing closing = gDescriptorClosing.load();

  // Blocked across fork so no host signal handler runs in the child before exec.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t host = ::getpid();
  const pid_t child = ::fork();
  if (child == 0)
    runChild(host, deathSignal, ownGroup, path, argv, envp, ends, reportWrite.get(), closing,
             descriptorLimit);
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (child < 0) return forkError;
  reportWrite.reset();

  int code = 0;
  ssize_t got;
  do {
    got = ::read(reportRead.get(), &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  if (got == 0) {
    pid = child;
    return 0;
  }
  // Exec failed: reap the child so it leaves no zombie.
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return got == static_cast<ssize_t>(sizeof code) ? code : EIO;
}

}  // namespace

void setDescriptorClosingForTesting(DescriptorClosing mode) { gDescriptorClosing = mode; }

std::unique_ptr<ChildProcess> ChildProcess::spawn(const ChildProcessOptions& options,
                                                  std::string* error) {
  std::string message;
  auto failed = [&](std::string text) -> std::unique_ptr<ChildProcess> {
    if (error) *error = std::move(text);
    return nullptr;
  };
  if (options.executable.empty()) return failed("cannot start a child: no executable given");

  StreamEnds ends[3];
  if (!prepareStream(options.standardInput, true, ends[0], message) ||
      !prepareStream(options.standardOutput, false, ends[1], message) ||
      !prepareStream(options.standardError, false, ends[2], message))
    return failed("cannot start " + options.executable + ": " + message);

  std::vector<std::string> argumentStrings;
  argumentStrings.reserve(options.arguments.size() + 1);
  argumentStrings.push_back(options.executable);
  argumentStrings.insert(argumentStrings.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environmentStrings = childEnvironment(options.extraEnvironment);
  std::vector<char*> argv = pointersTo(argumentStrings);
  std::vector<char*> envp = pointersTo(environmentStrings);

  pid_t pid = -1;
  const int rc =
      options.parentDeathSignal == 0
          ? spawnWithPosixSpawn(pid, options.executable.c_str(), argv.data(), envp.data(), ends,
                                options.ownProcessGroup)
          : spawnWithDeathSignal(pid, options.parentDeathSignal, options.ownProcessGroup,
                                 options.executable.c_str(), argv.data(), envp.data(), ends);
  if (rc != 0) return failed(errorText("cannot start " + options.executable, rc));

  return std::unique_ptr<ChildProcess>(
      new ChildProcess(pid, ends[0].parent.release(), ends[1].parent.release(),
                       ends[2].parent.release(), options.ownProcessGroup));
}

namespace {

// waitpid for this pid only, without blocking: other children of the host stay theirs to
// reap, and one long-running child holds up no other. Checked often at first (most such
// children fail or hand off at once), then at most once a second.
void reapWhenEnded(std::shared_ptr<ChildProcess> child, double delay) {
  // The closure holds the child, so the object lives until a check finds it ended. From 0.01 s the
  // delay doubles to 0.64 s and then stays at 1 s.
  processQueue("vorne.process.reaper").asyncAfter(delay, [child, delay] {
    if (!child->tryWait()) reapWhenEnded(child, std::min(delay * 2, 1.0));
  });
}

}  // namespace

std::optional<pid_t> ChildProcess::spawnDetached(const ChildProcessOptions& options,
                                                 std::string* error) {
  std::shared_ptr<ChildProcess> child = spawn(options, error);
  if (!child) return std::nullopt;
  // Read before the pointer is moved into the reaper. The pid is a snapshot: the child may already
  // have ended when the caller gets it.
  const pid_t pid = child->pid();
  reapWhenEnded(std::move(child), 0.01);
  return pid;
}

// Closes the pipe ends only; it neither signals the child nor waits for it.
ChildProcess::~ChildProcess() {
  closeStandardInput();
  closeStandardOutput();
  closeStandardError();
}

void ChildProcess::closeStandardInput() {
  // The member becomes -1 as it is closed, so a repeated call does nothing and cannot close a
  // number that has since been reused.
  if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
}

void ChildProcess::closeStandardOutput() {
  if (stdout_ >= 0) ::close(std::exchange(stdout_, -1));
}

void ChildProcess::closeStandardError() {
  if (stderr_ >= 0) ::close(std::exchange(stderr_, -1));
}

// Ownership passes to the caller, who must close the descriptor. A second call returns -1.
int ChildProcess::takeStandardOutput() { return std::exchange(stdout_, -1); }

// Behaves like write(): it may accept fewer than `size` bytes, and returns -1 with errno set on
// failure. Without a pipe the error is EBADF; once the reader is gone it is EPIPE, with no SIGPIPE
// reaching the host.
ssize_t ChildProcess::writeStandardInput(const void* data, std::size_t size) {
  if (stdin_ < 0) {
    errno = EBADF;
    return -1;
  }
  // Block SIGPIPE on this thread for the write and swallow the one it raised, if any,
  // so the host's own disposition is left alone.
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  sigset_t pending;
  sigpending(&pending);
  // Noted before the write, because a SIGPIPE that was already pending belongs to someone else and
  // must not be swallowed.
  const bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t written;
  do {
    written = ::write(stdin_, data, size);
  } while (written < 0 && errno == EINTR);
  const int writeError = errno;
  if (written < 0 && writeError == EPIPE && !wasPending) {
    // A zero timeout makes sigtimedwait take the pending signal or return at once. This has to
    // happen before the mask is restored, or the signal would be delivered then.
    const timespec now{};
    while (sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Restored last, since the signal calls above may have overwritten the write's error.
  errno = writeError;
  return written;
}

bool ChildProcess::sendSignal(int signal) {
  // Checked first because the pid of a reaped child may be given to an unrelated process, which
  // kill() would then hit.
  if (hasEnded()) return false;
  return ::kill(pid_, signal) == 0;
}

bool ChildProcess::signalGroup(int signal) {
  if (!ownGroup_) return sendSignal(signal);
  if (groupGone_) return false;
  // The id cannot be handed out again while any process of the group (the child's zombie
  // included) is left; once the group is seen empty it is never signalled again.
  if (::kill(-pid_, signal) == 0) return true;
  if (errno == ESRCH) groupGone_ = true;
  return false;
}

bool ChildProcess::groupHasMembers() {
  if (!ownGroup_) return !tryWait();
  return signalGroup(0);
}

// Returns the raw wait status, or nothing while the child still runs. The first result is cached,
// as a second waitpid after reaping would fail with ECHILD.
std::optional<int> ChildProcess::tryWait() {
  if (status_) return status_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG a running child gives 0, which matches neither branch and leaves the status
  // empty. ECHILD means the status can no longer be had, so 255 << 8 records it as an ordinary
  // exit with code 255.
  if (got == pid_)
    status_ = status;
  else if (got < 0 && errno == ECHILD)
    status_ = 255 << 8;
  return status_;
}

// Blocks until the child ends, then caches the status as tryWait() does, so the two can be mixed
// in any order. Any waitpid failure other than an interruption is recorded as exit code 255.
int ChildProcess::wait() {
  if (status_) return *status_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  status_ = got == pid_ ? status : 255 << 8;
  return *status_;
}

namespace {

// The groups endProcessGroup is ending, for the SIGKILL at exit. Leaked, like the process
// queues: exit() may run while the reaper still works on it.
struct EndingGroups {
  std::mutex mutex;
  std::vector<pid_t> groups;
};

EndingGroups& endingGroups() {
  static EndingGroups* groups = [] {
    auto* made = new EndingGroups;
    std::atexit(killEndingProcessGroups);
    return made;
  }();
  return *groups;
}

// Reaps the child and watches the group until it is empty; SIGKILL once `killAt` passes.
void watchEnding(std::shared_ptr<ChildProcess> child, double killAt, bool killed) {
  EndingGroups& ending = endingGroups();
  {
    std::lock_guard lock(ending.mutex);
    child->tryWait();
    if (!child->groupHasMembers()) {
      std::erase(ending.groups, child->pid());
      return;
    }
    if (!killed && systemUptime() >= killAt) {
      child->signalGroup(SIGKILL);
      killed = true;
    }
  }
  processQueue("vorne.process.group-reaper").asyncAfter(0.02, [child, killAt, killed] {
    watchEnding(child, killAt, killed);
  });
}

}  // namespace

void endProcessGroup(std::shared_ptr<ChildProcess> child, double killDelay) {
  if (!child) return;
  EndingGroups& ending = endingGroups();
  {
    std::lock_guard lock(ending.mutex);
    if (!child->groupHasMembers()) return;
    ending.groups.push_back(child->pid());
    child->signalGroup(SIGTERM);
    // A stopped process would hold SIGTERM until it is continued.
    child->signalGroup(SIGCONT);
  }
  const double killAt = systemUptime() + killDelay;
  processQueue("vorne.process.group-reaper").async([child, killAt] {
    watchEnding(child, killAt, false);
  });
}

void killEndingProcessGroups() {
  EndingGroups& ending = endingGroups();
  std::lock_guard lock(ending.mutex);
  // Still listed: the group had members when last looked at, so its id is still its own.
  for (pid_t group : ending.groups) ::kill(-group, SIGKILL);
}

}  // namespace vorne
