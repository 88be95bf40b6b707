#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "platform/ProcFiles.h"
#include "platform/SystemServices.h"
#include "tests/support/Eventually.h"

using namespace vorne;
using vorne::testing::eventually;

namespace {

constexpr const char* kHelperVariable = "VORNE_CHILD_PROCESS_TEST_HELPER";

// When run as a helper (this binary re-executed with kHelperVariable set), the process
// spawns `/bin/sleep 30` tied to itself, prints its pid and ends at once, before any test
// runs. The parent-death test watches the orphan.
const bool helperMode = [] {
  const char* mode = std::getenv(kHelperVariable);
  if (!mode || std::string(mode) != "1") return false;
  ChildProcessOptions options;
  options.executable = "/bin/sleep";
  options.arguments = {"30"};
  options.parentDeathSignal = SIGTERM;
  std::string error;
  auto child = ChildProcess::spawn(options, &error);
  if (!child) _exit(3);
  std::string line = std::to_string(child->pid()) + "\n";
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  _exit(0);
}();

// A wrapper that ignores SIGTERM, as does the program it starts in the background; it prints
// that program's pid and then waits.
const char* const kStubbornWrapper = "trap '' TERM; /bin/sleep 1000 & echo $!; wait";

// With kHelperVariable=group-at-exit the process starts kStubbornWrapper in a group of its
// own, prints both pids, hands it to endProcessGroup with a long kill delay and exits at
// once: the exit itself must end the group.
const bool groupHelperMode = [] {
  const char* mode = std::getenv(kHelperVariable);
  if (!mode || std::string(mode) != "group-at-exit") return false;
  ChildProcessOptions options;
  options.executable = "/bin/sh";
  options.arguments = {"-c", kStubbornWrapper};
  options.standardOutput = ChildProcessOptions::Stream::pipe;
  options.ownProcessGroup = true;
  std::shared_ptr<ChildProcess> child = ChildProcess::spawn(options);
  if (!child) _exit(3);
  std::string line;
  char c;
  while (::read(child->standardOutput(), &c, 1) == 1 && c != '\n') line += c;
  line = std::to_string(child->pid()) + " " + line + "\n";
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
  endProcessGroup(std::move(child), 60);
  std::exit(0);
}();

// Reads the child's output until end of file, with a bound so a broken test cannot hang.
std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return text;
}

std::unique_ptr<ChildProcess> spawnOrFail(ChildProcessOptions options) {
  std::string error;
  auto child = ChildProcess::spawn(options, &error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

// Both ways of starting a child (posix_spawn, and fork for a parent-death signal) must
// behave alike in everything else.
class ChildProcessBothWays : public ::testing::TestWithParam<int> {
 protected:
  ChildProcessOptions options(std::string executable, std::vector<std::string> arguments = {}) {
    ChildProcessOptions o;
    o.executable = std::move(executable);
    o.arguments = std::move(arguments);
    o.parentDeathSignal = GetParam();
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Spawn, ChildProcessBothWays, ::testing::Values(0, SIGKILL),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("PosixSpawn")
                                                  : std::string("WithDeathSignal");
                         });

TEST_P(ChildProcessBothWays, RefusesAnExecutableThatCannotRun) {
  struct Case {
    const char* path;
    const char* error;
  };
  char notExecutable[] = "/tmp/vorne-child-process-test-XXXXXX";
  int fd = ::mkstemp(notExecutable);  // mode 0600: no execute bit, even for root
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string notExecutableError =
      std::string("cannot start ") + notExecutable + ": Permission denied";
  for (const Case& c : {Case{"/nonexistent/vorne-test-binary",
                             "cannot start /nonexistent/vorne-test-binary: No such file or "
                             "directory"},
                        Case{notExecutable, notExecutableError.c_str()},
                        Case{"", "cannot start a child: no executable given"}}) {
    std::string error;
    EXPECT_EQ(ChildProcess::spawn(options(c.path), &error), nullptr) << c.path;
    EXPECT_EQ(error, c.error);
  }
  ::unlink(notExecutable);
  // No zombie left behind by the failed attempts.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_P(ChildProcessBothWays, ReadsStandardOutputThroughThePipe) {
  auto o = options("/bin/echo", {"one two", "three"});
  o.standardOutput = ChildProcessOptions::Stream::pipe;
  auto child = spawnOrFail(o);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->standardInput(), -1);
  EXPECT_EQ(readAll(child->standardOutput()), "one two three\n");
  int status = child->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(child->sendSignal(SIGTERM));  // ended: the pid is no longer ours
}

TEST_P(ChildProcessBothWays, ClosingStandardInputEndsCat) {
  auto o = options("/bin/cat");
  o.standardInput = ChildProcessOptions::Stream::pipe;
  o.standardOutput = ChildProcessOptions::Stream::pipe;
  auto child = spawnOrFail(o);
  ASSERT_TRUE(child);
  const std::string text = "through cat\n";
  EXPECT_EQ(child->writeStandardInput(text.data(), text.size()), static_cast<ssize_t>(text.size()));
  EXPECT_FALSE(child->tryWait());
  child->closeStandardInput();
  EXPECT_EQ(child->standardInput(), -1);
  EXPECT_EQ(readAll(child->standardOutput()), text);
  int status = child->wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_P(ChildProcessBothWays, ExtraEnvironmentReachesTheChildAndReplacesHostValues) {
  ::setenv("VORNE_TEST_REPLACED", "host", 1);
  ::setenv("VORNE_TEST_KEPT", "kept", 1);
  auto o = options("/usr/bin/env");
  o.extraEnvironment = {"VORNE_TEST_REPLACED=child", "VORNE_TEST_ADDED=a=b"};
  o.standardOutput = ChildProcessOptions::Stream::pipe;
  auto child = spawnOrFail(o);
  ASSERT_TRUE(child);
  const std::string text = "\n" + readAll(child->standardOutput());
  child->wait();
  EXPECT_NE(text.find("\nVORNE_TEST_REPLACED=child\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("VORNE_TEST_REPLACED=host"), std::string::npos) << text;
  EXPECT_NE(text.find("\nVORNE_TEST_ADDED=a=b\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nVORNE_TEST_KEPT=kept\n"), std::string::npos) << text;
}

TEST_P(ChildProcessBothWays, StandardErrorAndDevNull) {
  // stdin on /dev/null reads as empty; stderr piped separately from stdout.
  auto o = options("/bin/sh", {"-c", "cat; echo err >&2; echo out"});
  o.standardOutput = ChildProcessOptions::Stream::pipe;
  o.standardError = ChildProcessOptions::Stream::pipe;
  auto child = spawnOrFail(o);
  ASSERT_TRUE(child);
  EXPECT_EQ(readAll(child->standardOutput()), "out\n");
  EXPECT_EQ(readAll(child->standardError()), "err\n");
  child->wait();
}

TEST_P(ChildProcessBothWays, ChildStartsWithDefaultSignalsAndNoStrayDescriptors) {
  // A host that ignores SIGPIPE and holds an inheritable descriptor must not pass either on.
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous);
  int stray = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(stray, 0);
  auto o = options("/bin/sh", {"-c",
                               "grep -E '^Sig(Ign|Blk)' /proc/self/status; "
                               "ls /proc/self/fd | tr '\\n' ' '"});
  o.standardOutput = ChildProcessOptions::Stream::pipe;
  auto child = spawnOrFail(o);
  ::close(stray);
  ::sigaction(SIGPIPE, &previous, nullptr);
  ASSERT_TRUE(child);
  const std::string text = readAll(child->standardOutput());
  child->wait();
  // Ordinary signals 1..31 are the low 31 bits of the masks (the C library may ignore its own
  // internal real-time signals above them).
  auto lowBits = [&](const char* field) {
    auto at = text.find(field);
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos
               ? ~0ULL
               : std::stoull(text.substr(at + 8, 16), nullptr, 16) & 0x7fffffffULL;
  };
  EXPECT_EQ(lowBits("SigIgn:\t"), 0U) << text;
  EXPECT_EQ(lowBits("SigBlk:\t"), 0U) << text;
  // ls sees 0, 1, 2 and its own directory descriptor (3), nothing else.
  EXPECT_EQ(text.substr(text.size() - 8), "0 1 2 3 ") << text;
}

TEST_P(ChildProcessBothWays, TryWaitBeforeAndAfterTheEnd) {
  auto o = options("/bin/sleep", {"30"});
  auto child = spawnOrFail(o);
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->tryWait());
  EXPECT_FALSE(child->hasEnded());
  EXPECT_TRUE(child->sendSignal(SIGTERM));
  std::optional<int> status;
  ASSERT_TRUE(eventually([&] { return (status = child->tryWait()).has_value(); }));
  EXPECT_TRUE(child->hasEnded());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
  EXPECT_EQ(child->tryWait(), status);  // the status stays
  EXPECT_EQ(child->wait(), *status);
}

TEST(ChildProcess, WritingToAChildThatHasGoneReportsEpipe) {
  ChildProcessOptions o;
  o.executable = "/bin/true";
  o.standardInput = ChildProcessOptions::Stream::pipe;
  auto child = spawnOrFail(o);
  ASSERT_TRUE(child);
  child->wait();
  const char byte = 'x';
  errno = 0;
  EXPECT_EQ(child->writeStandardInput(&byte, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(ChildProcess, ParentDeathSignalEndsTheChildWithItsParent) {
  ASSERT_FALSE(helperMode);
  // The orphan is reparented to us, so we can reap it and read how it ended.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  char self[4096];
  ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  ChildProcessOptions o;
  o.executable = self;
  o.extraEnvironment = {std::string(kHelperVariable) + "=1"};
  o.standardOutput = ChildProcessOptions::Stream::pipe;
  auto helper = spawnOrFail(o);
  ASSERT_TRUE(helper);
  const std::string line = readAll(helper->standardOutput());
  int helperStatus = helper->wait();
  ASSERT_TRUE(WIFEXITED(helperStatus) && WEXITSTATUS(helperStatus) == 0) << helperStatus;
  const pid_t orphan = static_cast<pid_t>(std::stol(line));
  ASSERT_GT(orphan, 0);

  int status = 0;
  pid_t got = 0;
  eventually([&] { return (got = ::waitpid(orphan, &status, WNOHANG)) != 0; });
  if (got == 0) ::kill(orphan, SIGKILL), ::waitpid(orphan, &status, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_EQ(got, orphan) << "the orphan outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

}  // namespace

// Kernels before 5.11 refuse close_range(CLOSE_RANGE_CLOEXEC): the fallbacks must leave the
// child just as clean, and a failed exec must still be reported.
TEST(ChildProcess, DescriptorFallbacksLeaveNoStrayDescriptors) {
  struct Row {
    const char* what;
    DescriptorClosing mode;
  };
  const Row rows[] = {{"close_range", DescriptorClosing::automatic},
                      {"listed in /proc", DescriptorClosing::listedInProc},
                      {"up to the limit", DescriptorClosing::upToLimit}};
  int stray[2];
  ASSERT_EQ(::pipe(stray), 0);  // deliberately without O_CLOEXEC
  for (const Row& row : rows) {
    setDescriptorClosingForTesting(row.mode);
    ChildProcessOptions o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", "ls /proc/self/fd | tr '\\n' ' '"};
    o.standardOutput = ChildProcessOptions::Stream::pipe;
    o.parentDeathSignal = SIGKILL;
    auto child = spawnOrFail(o);
    ASSERT_TRUE(child) << row.what;
    const std::string text = readAll(child->standardOutput());
    EXPECT_EQ(child->wait(), 0) << row.what;
    EXPECT_EQ(text, "0 1 2 3 ") << row.what;

    o.executable = "/nonexistent/vorne-helper";
    std::string error;
    EXPECT_FALSE(ChildProcess::spawn(o, &error)) << row.what;
    EXPECT_NE(error.find("No such file or directory"), std::string::npos) << row.what << error;
  }
  setDescriptorClosingForTesting(DescriptorClosing::automatic);
  ::close(stray[0]);
  ::close(stray[1]);
}

// A process state from /proc/PID/stat ('Z' for a zombie), or 0 once the pid is gone.
// A process that ends while its file is read reads as gone (the read fails with ESRCH).
char processState(pid_t pid) {
  const std::string text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Each click of the permission button starts a settings program; none may stay a zombie.
TEST(ChildProcess, DetachedChildrenAreReapedWithoutBlockingTheCaller) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    auto pid = startSettingsProgram({{"/nonexistent/settings", {}}, {"/bin/true", {}}});
    ASSERT_TRUE(pid);
    pids.push_back(*pid);
  }
  auto slow = ChildProcess::spawnDetached({"/bin/sleep", {"30"}});
  ASSERT_TRUE(slow) << "returns at once, long before the child ends";
  for (pid_t pid : pids) {
    eventually([&] { return processState(pid) == 0; });
    EXPECT_EQ(processState(pid), 0) << "pid " << pid << " is left as a zombie";
  }
  ::kill(*slow, SIGKILL);
  EXPECT_FALSE(startSettingsProgram({{"/nonexistent/settings", {}}}));
}

namespace {

// Gone, or a zombie that only its new parent can reap: either way it no longer runs.
bool hasEnded(pid_t pid) {
  const char state = processState(pid);
  return state == 0 || state == 'Z';
}

struct Wrapper {
  std::shared_ptr<ChildProcess> child;
  pid_t started = 0;  // what the wrapper started
};

Wrapper startStubbornWrapper(int parentDeathSignal) {
  ChildProcessOptions o;
  o.executable = "/bin/sh";
  o.arguments = {"-c", kStubbornWrapper};
  o.standardOutput = ChildProcessOptions::Stream::pipe;
  o.parentDeathSignal = parentDeathSignal;
  o.ownProcessGroup = true;
  Wrapper wrapper{spawnOrFail(o)};
  if (!wrapper.child) return wrapper;
  std::string line;
  char c;
  while (::read(wrapper.child->standardOutput(), &c, 1) == 1 && c != '\n') line += c;
  wrapper.started = line.empty() ? 0 : static_cast<pid_t>(std::stol(line));
  return wrapper;
}

}  // namespace

TEST_P(ChildProcessBothWays, OwnProcessGroupIsSignalledWithWhatTheChildStarted) {
  Wrapper wrapper = startStubbornWrapper(GetParam());
  ASSERT_TRUE(wrapper.child);
  ASSERT_GT(wrapper.started, 0);
  const pid_t pid = wrapper.child->pid();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(::getpgid(wrapper.started), pid);
  EXPECT_NE(::getpgid(0), pid) << "the host stays in its own group";

  EXPECT_TRUE(wrapper.child->signalGroup(SIGTERM));  // ignored by both
  EXPECT_FALSE(eventually([&] { return hasEnded(wrapper.started); }, 0.2));
  EXPECT_TRUE(wrapper.child->signalGroup(SIGKILL));
  const int status = wrapper.child->wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(eventually([&] { return hasEnded(wrapper.started); }));
}

TEST(ChildProcess, EndProcessGroupKillsWhatIgnoresTerminateAfterTheDelay) {
  struct Case {
    const char* name;
    const char* script;
    bool needsKill;
  };
  const Case cases[] = {
      {"ends on SIGTERM", "/bin/sleep 1000 & echo $!; wait", false},
      {"ignores SIGTERM", kStubbornWrapper, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcessOptions o;
    o.executable = "/bin/sh";
    o.arguments = {"-c", c.script};
    o.standardOutput = ChildProcessOptions::Stream::pipe;
    o.ownProcessGroup = true;
    std::shared_ptr<ChildProcess> child = spawnOrFail(o);
    ASSERT_TRUE(child);
    std::string line;
    char ch;
    while (::read(child->standardOutput(), &ch, 1) == 1 && ch != '\n') line += ch;
    const pid_t wrapper = child->pid();
    const pid_t started = static_cast<pid_t>(std::stol(line));
    const auto at = std::chrono::steady_clock::now();
    endProcessGroup(std::move(child), 0.3);
    ASSERT_TRUE(eventually([&] { return hasEnded(wrapper) && hasEnded(started); }));
    const auto took = std::chrono::steady_clock::now() - at;
    if (c.needsKill)
      EXPECT_GE(took, std::chrono::milliseconds(300));
    else
      EXPECT_LT(took, std::chrono::milliseconds(300));
    // The wrapper is reaped, not left a zombie of ours.
    EXPECT_TRUE(eventually([&] { return processState(wrapper) == 0; }));
  }
}

TEST(ChildProcess, AGroupBeingEndedIsKilledWhenTheHostExits) {
  char self[4096];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  ChildProcessOptions o;
  o.executable = self;
  o.extraEnvironment = {std::string(kHelperVariable) + "=group-at-exit"};
  o.standardOutput = ChildProcessOptions::Stream::pipe;
  auto host = spawnOrFail(o);
  ASSERT_TRUE(host);
  const std::string line = readAll(host->standardOutput());
  const int status = host->wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << line;
  pid_t wrapper = 0;
  pid_t started = 0;
  std::istringstream(line) >> wrapper >> started;
  ASSERT_GT(wrapper, 0);
  ASSERT_GT(started, 0);
  // The kill delay was a minute: only the exit can have ended them this soon.
  EXPECT_TRUE(eventually([&] { return hasEnded(wrapper) && hasEnded(started); }, 5));
  if (!hasEnded(started)) ::kill(-wrapper, SIGKILL);
}
