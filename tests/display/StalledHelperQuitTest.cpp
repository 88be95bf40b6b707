// The real headless host quits while the helper that holds "VORNE Clean Feed" no longer
// runs (stopped): the host still ends in order within its shutdown deadline, and neither
// the monitor nor the enlarged screen stays behind.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/CleanFeedDisplay.h"
#include "tests/app/FaultHarness.h"
#include "tests/app/ModelHostHarness.h"
#include "tests/support/TestSocket.h"

using namespace vorne;
using namespace vorne::test;

TEST(StalledHelperQuit, TheHostQuitsInOrderAndLeavesNoMonitorBehind) {
  const char* xorg = std::getenv("VORNE_TEST_XORG_DISPLAY");
  if (!xorg || !*xorg) GTEST_SKIP() << "needs VORNE_TEST_XORG_DISPLAY (scripts/with-test-env.sh)";
  const std::string display = xorg;
  const std::string screen = screenSize(display);
  ASSERT_FALSE(screen.empty());
  DemoEditor editor(VORNE_DEMO_EDITOR_EXECUTABLE, display,
                    {"premiere", "--monitor", kCleanFeedName, "--fps", "15"}, false);
  const std::string name = "Stalled Helper Host";
  ModelHost host(VORNE_MONITOR_EXECUTABLE, display, vorne::testing::freePort(), name);
  ASSERT_TRUE(host.running()) << host.spawnError();
  ASSERT_TRUE(host.waitForStatus("已就绪 · 等待 iPad 自动连接", 30))
      << ::testing::PrintToString(host.statusLines());

  const pid_t hostProcess = waitForProcess(
      [&] {
        return childWithArguments(::getpid(), {"--name", name});
      },
      5);
  ASSERT_NE(hostProcess, 0);
  const pid_t helper = waitForProcess(
      [&] { return childWithArguments(hostProcess, {"--virtual-display-helper"}); }, 5);
  ASSERT_NE(helper, 0);
  ASSERT_EQ(::kill(helper, SIGSTOP), 0);

  const auto at = std::chrono::steady_clock::now();
  host.command("quit");
  const auto status = host.waitForExit(20);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - at;
  ASSERT_TRUE(status) << "the host did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "not an orderly end (the deadline's is status 1): " << *status;
  EXPECT_LT(took.count(), 10.0);
  ::kill(helper, SIGKILL);  // in case it is still there

  const auto monitors = listMonitors(display);
  ASSERT_TRUE(monitors);
  EXPECT_EQ(monitors->find(kCleanFeedName), std::string::npos) << *monitors;
  EXPECT_EQ(screenSize(display), screen) << "the screen is back at its size";
}
