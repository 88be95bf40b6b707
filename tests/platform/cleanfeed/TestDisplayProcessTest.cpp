/*
 * Runs TestDisplayProcess against throwaway shell scripts and checks both ends of a helper's life:
 * what start() makes of its first output, and how it is ended. A script that prints a nonzero id
 * and keeps running counts as started; otherwise the line it wrote, or a general message, becomes
 * the error. Ending goes through closeAndWait, which hands back the wait status, or through
 * destroying the process object. Where scripts are used, FakeHelpers is declared first, so its
 * directory outlives the process object started from it.
 */
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/TestDisplayProcess.h"
#include "tests/platform/cleanfeed/FakeHelpers.h"

using namespace vorne;
using vorne::testing::closeAndWait;
using vorne::testing::eventually;
using vorne::testing::FakeHelpers;

namespace {

// The short grace keeps the escalation cases quick, since close() has to sit it out before it
// signals a deaf helper.
TestDisplayProcess::Options fake(const std::string& executable, double watchdog = 6.0) {
  TestDisplayProcess::Options options;
  options.executable = executable;
  options.watchdogSeconds = watchdog;
  options.closeGraceSeconds = 0.3;
  return options;
}

}  // namespace

TEST(TestDisplayProcess, ReadsTheIdOfAHelperStartedWithTheSingleSwitch) {
  FakeHelpers helpers;
  // With wrong arguments the script prints them and exits, so they show up in the assertion's
  // message. The final cat keeps the helper alive until its input ends.
  const auto helper = helpers.write("helper", R"(
if [ "$#" != 1 ] || [ "$1" != --virtual-display-helper ]; then echo "wrong arguments: $*"; exit 1; fi
printf '7\n'
exec cat >/dev/null)");
  auto started = TestDisplayProcess::start(fake(helper));
  ASSERT_NE(started.process, nullptr) << started.error.errorDescription;
  EXPECT_EQ(started.process->displayID(), 7u);
}

TEST(TestDisplayProcess, FailsWithTheHelpersLine) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // Text is cut at 512 bytes, so 600 bytes of x come back as 512; an empty line falls back to the
  // general message. The scripts ending in cat stay alive after writing, so their failures do not
  // depend on the helper exiting by itself.
  const Case cases[] = {
      {"zero", "printf '0\\n'; exec cat >/dev/null", "0"},
      {"failure text", "printf '系统不支持创建测试副屏\\n'; exit 1", "系统不支持创建测试副屏"},
      {"no line feed before end", "printf 'half'; exit 1", "half"},
      {"600 bytes without a line feed", "head -c 600 /dev/zero | tr '\\000' x; exec cat >/dev/null",
       std::string(512, 'x')},
      {"exits without output", "exit 3", "测试副屏未能启动"},
      {"only a line feed", "printf '\\n'; exec cat >/dev/null", "测试副屏未能启动"},
  };
  for (const Case& c : cases) {
    FakeHelpers helpers;
    auto started = TestDisplayProcess::start(fake(helpers.write("helper", c.body)));
    EXPECT_EQ(started.process, nullptr) << c.name;
    EXPECT_EQ(started.error.errorDescription, c.message) << c.name;
  }
}

TEST(TestDisplayProcess, WatchdogEndsASilentHelper) {
  FakeHelpers helpers;
  const auto marker = helpers.directory() / "terminated";
  // The shell runs a trap only once its foreground command ends, so the sleeps are short; one long
  // sleep would hold back the marker.
  const auto helper = helpers.write("helper", "trap 'echo > \"" + marker.string() +
                                                  "\"; exit 1' TERM\nwhile :; do sleep 0.05; done");
  const auto before = std::chrono::steady_clock::now();
  auto started = TestDisplayProcess::start(fake(helper, 0.3));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(started.process, nullptr);
  EXPECT_EQ(started.error.errorDescription, "测试副屏未能启动");
  EXPECT_GE(took.count(), 0.3);
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
}

TEST(TestDisplayProcess, MissingExecutable) {
  auto started = TestDisplayProcess::start(fake("/nonexistent/vorne-monitor"));
  EXPECT_EQ(started.process, nullptr);
  EXPECT_EQ(started.error.errorDescription, "找不到测试副屏程序");
}

namespace {
// A helper that reports display 5, reads to the end of its input and then leaves `marker`.
std::filesystem::path markingHelper(FakeHelpers& helpers, const std::filesystem::path& marker) {
  // No exec here: the shell must outlive cat to write the marker. SIGTERM would kill it before
  // that, so the marker proves that the input ended.
  return helpers.write("helper",
                       "printf '5\\n'\ncat >/dev/null\necho > \"" + marker.string() + "\"");
}
}  // namespace

TEST(TestDisplayProcess, CloseReturnsOnceTheHelperHasExitedAfterEndOfInput) {
  FakeHelpers helpers;
  const auto marker = helpers.directory() / "saw-end-of-input";
  auto started = TestDisplayProcess::start(fake(markingHelper(helpers, marker)));
  ASSERT_NE(started.process, nullptr) << started.error.errorDescription;
  EXPECT_FALSE(std::filesystem::exists(marker));
  const int status = closeAndWait(*started.process);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Checked without waiting: the script writes the marker before it exits, and the completion must
  // not come earlier than that exit.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(TestDisplayProcess, ReleaseWithoutCloseEndsTheHelper) {
  FakeHelpers helpers;
  const auto marker = helpers.directory() / "saw-end-of-input";
  auto started = TestDisplayProcess::start(fake(markingHelper(helpers, marker)));
  ASSERT_NE(started.process, nullptr) << started.error.errorDescription;
  // Taken now because the object is gone after the reset. Signal 0 only probes, and a zombie would
  // still answer it.
  const pid_t pid = started.process->pid();
  started.process.reset();
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
  // Reaped in the background: the pid goes away entirely, no zombie stays.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
}

TEST(TestDisplayProcess, CloseEscalatesWhenTheHelperIgnoresEndOfInput) {
  struct Case {
    const char* name;
    std::string body;
    int signal;
  };
  // sleep never reads its input, and exec makes it the helper process itself, so the wait status
  // names the signal that ended it. An ignored SIGTERM stays ignored across exec.
  const Case cases[] = {
      {"ends on SIGTERM", "printf '9\\n'; exec sleep 1000", SIGTERM},
      {"ignores SIGTERM too", "trap '' TERM; printf '9\\n'; exec sleep 1000", SIGKILL},
  };
  for (const Case& c : cases) {
    FakeHelpers helpers;
    auto started = TestDisplayProcess::start(fake(helpers.write("helper", c.body)));
    ASSERT_NE(started.process, nullptr) << c.name << ": " << started.error.errorDescription;
    const int status = closeAndWait(*started.process);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name << ": " << status;
  }
}

// The host's shutdown deadline is 10 s, and the close is followed by removing what a killed
// helper left: with the default grace a helper deaf to end of input and to SIGTERM is
// killed well before that.
TEST(TestDisplayProcess, DefaultCloseKillsAStalledHelperWellInsideTheShutdownDeadline) {
  FakeHelpers helpers;
  const auto marker = helpers.directory() / "terminate-requested";
  // This trap records SIGTERM but does not exit, so the loop runs on until SIGKILL.
  const auto helper = helpers.write("helper", "trap 'echo > \"" + marker.string() +
                                                  "\"' TERM\nprintf '9\\n'\n"
                                                  "while :; do sleep 0.05; done");
  TestDisplayProcess::Options options;
  options.executable = helper;
  auto started = TestDisplayProcess::start(options);
  ASSERT_NE(started.process, nullptr) << started.error.errorDescription;
  const auto before = std::chrono::steady_clock::now();
  std::chrono::duration<double> terminatedAfter{0};
  // closeAndWait blocks this thread, so another one times the marker. If it never appears the
  // value stays 0 and fails the lower bound; the join makes reading it free of a race.
  std::thread watch([&] {
    if (eventually([&] { return std::filesystem::exists(marker); }, 15))
      terminatedAfter = std::chrono::steady_clock::now() - before;
  });
  const int status = closeAndWait(*started.process);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - before;
  watch.join();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_GT(terminatedAfter.count(), 1.0) << "SIGTERM comes after a grace";
  EXPECT_LT(terminatedAfter.count(), 2.5);
  EXPECT_LT(took.count(), 4.0) << "SIGKILL follows soon after";
}
