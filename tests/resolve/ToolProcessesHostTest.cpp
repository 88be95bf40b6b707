// The real headless host on Resolve's clean feed with a stand-in for Resolve's scripting
// tool: a wrapper that starts a program of its own and, like a hung tool, neither answers
// nor listens to SIGTERM. The host replaces it again and again and then quits; none of
// the wrappers, nor what they started, may be left running.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/CleanFeedDisplay.h"
#include "platform/ProcFiles.h"
#include "tests/app/FaultHarness.h"
#include "tests/app/ModelHostHarness.h"
#include "tests/support/TestSocket.h"

using namespace vorne;
using namespace vorne::test;
namespace fs = std::filesystem;

namespace {

// Still running: neither gone nor a zombie waiting for its new parent.
bool runs(pid_t pid) {
  // A process ending while its file is read reads as gone (ESRCH), not as an exception.
  const std::string text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::set<pid_t> pidsIn(const fs::path& file) {
  std::set<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid; in >> pid;) pids.insert(pid);
  return pids;
}

}  // namespace

TEST(ToolProcessesHost, NeitherReplacedToolsNorWhatTheyStartedOutliveTheirTurnOrTheHost) {
  const char* xorg = std::getenv("VORNE_TEST_XORG_DISPLAY");
  if (!xorg || !*xorg) GTEST_SKIP() << "needs VORNE_TEST_XORG_DISPLAY (scripts/with-test-env.sh)";
  const std::string display = xorg;
  std::string pattern = (fs::temp_directory_path() / "vorne-tool-host-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const fs::path directory = pattern;
  const fs::path tools = directory / "tools";
  const fs::path children = directory / "children";
  const fs::path tool = directory / "fuscript";
  std::ofstream(tool) << "#!/bin/sh\n"
                         "trap '' TERM PIPE\n"
                         "echo $$ >> "
                      << tools.string()
                      << "\n"
                         "sleep 1000 &\n"
                         "echo $! >> "
                      << children.string()
                      << "\n"
                         "wait\n";
  ::chmod(tool.c_str(), 0755);

  DemoEditor editor(VORNE_DEMO_EDITOR_EXECUTABLE, display,
                    {"resolve", "--monitor", kCleanFeedName, "--fps", "15"}, false);
  {
    ModelHost host(VORNE_MONITOR_EXECUTABLE, display, vorne::testing::freePort(),
                   "Tool Processes Host", {"--fuscript", tool.string()});
    ASSERT_TRUE(host.running()) << host.spawnError();
    // Silent, so replaced after 2 s of silence: three runs take about 8 s.
    ASSERT_TRUE(vorne::testing::eventually([&] { return pidsIn(children).size() >= 3; }, 30))
        << ::testing::PrintToString(host.statusLines());
    const std::set<pid_t> started = pidsIn(children);
    const pid_t newest = *pidsIn(children).rbegin();
    // Each replaced run is over, its child too (the newest run may still be going).
    EXPECT_TRUE(vorne::testing::eventually(
        [&] {
          for (pid_t pid : started)
            if (pid != newest && runs(pid)) return false;
          return true;
        },
        3))
        << "a replaced tool's child is still running";

    host.command("quit");
    const auto status = host.waitForExit(20);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    std::set<pid_t> all = pidsIn(children);
    const std::set<pid_t> runners = pidsIn(tools);
    all.insert(runners.begin(), runners.end());
    EXPECT_TRUE(vorne::testing::eventually(
        [&] {
          for (pid_t pid : all)
            if (runs(pid)) return false;
          return true;
        },
        3))
        << "a tool or its child outlived the host";
    for (pid_t pid : all)
      if (runs(pid)) ::kill(pid, SIGKILL);
  }
  fs::remove_all(directory);
}
