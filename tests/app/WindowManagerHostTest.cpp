// The headless model host on an X server with a real window manager (openbox). A manager
// lists only the windows it manages: an editor whose windows are all unmapped (Premiere
// before its clean feed exists, Jianying with its player hidden) must still run.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "tests/app/EditorScenarioHarness.h"
#include "tests/app/ModelHostHarness.h"
#include "tests/app/StatusTexts.h"
#include "tests/support/TestSocket.h"

using namespace vorne;
using namespace vorne::test;

namespace {

const char* openboxDisplay() { return std::getenv("VORNE_TEST_OPENBOX_DISPLAY"); }

TEST(WindowManagerHost, TwoEditorsGiveAChoiceWhenOneShowsNoWindow) {
  const char* display = openboxDisplay();
  if (!display) GTEST_SKIP() << "needs VORNE_TEST_OPENBOX_DISPLAY (scripts/with-test-env.sh)";
  DemoEditor jianying(VORNE_DEMO_EDITOR_EXECUTABLE, display,
                      {"jianying", "--size", "960x600", "--position", "40,40"});
  ASSERT_FALSE(jianying.window().empty());
  // Waits, unmapped, for a clean-feed monitor this server never gets.
  DemoEditor premiere(VORNE_DEMO_EDITOR_EXECUTABLE, display, {"premiere"}, false);
  ModelHost host(VORNE_MONITOR_EXECUTABLE, display, vorne::testing::freePort(), "Openbox Host");
  ASSERT_TRUE(host.running()) << host.spawnError();
  EXPECT_TRUE(host.waitForStatus(kChooseEditor, 20)) << joinedLines(host.statusLines());

  // Choosing the one with a window binds it; the other stays in the list.
  host.command("select jianying");
  EXPECT_TRUE(host.waitForStatus(kReady, 30)) << joinedLines(host.statusLines());
  EXPECT_TRUE(host.waitForDiagnostic("VORNE_AUTO running=jianying,premiere selected=jianying", 5));
  host.command("quit");
  EXPECT_TRUE(host.waitForExit(15));
}

TEST(WindowManagerHost, AHiddenOrClosedPlayerLeavesJianyingRunning) {
  const char* display = openboxDisplay();
  if (!display) GTEST_SKIP() << "needs VORNE_TEST_OPENBOX_DISPLAY (scripts/with-test-env.sh)";
  DemoEditor jianying(VORNE_DEMO_EDITOR_EXECUTABLE, display,
                      {"jianying", "--size", "960x600", "--position", "40,40"});
  ASSERT_FALSE(jianying.window().empty());
  ModelHost host(VORNE_MONITOR_EXECUTABLE, display, vorne::testing::freePort(), "Openbox Host");
  ASSERT_TRUE(host.running()) << host.spawnError();
  ASSERT_TRUE(host.waitForStatus(kReady, 30)) << joinedLines(host.statusLines());

  for (const char* command : {"hide", "close"}) {
    SCOPED_TRACE(command);
    const std::size_t from = host.statusLines().size();
    ASSERT_TRUE(jianying.send(command));
    // Several passes of the model, each of which would have noticed a quit.
    EXPECT_TRUE(host.keepsRunningFor(4));
    const auto statuses = host.statusLines();
    ASSERT_GT(statuses.size(), from) << "the host said nothing of the missing player";
    for (std::size_t i = from; i < statuses.size(); ++i)
      EXPECT_NE(statuses[i], kWaitingForEditor) << joinedLines(statuses);
    const std::size_t before = host.errorLineCount();
    ASSERT_TRUE(jianying.send(std::string(command) == "hide" ? "show" : "reopen"));
    EXPECT_TRUE(host.waitForStatus(kReady, 30, before)) << joinedLines(host.statusLines());
  }
  host.command("quit");
  EXPECT_TRUE(host.waitForExit(15));
}

}  // namespace
