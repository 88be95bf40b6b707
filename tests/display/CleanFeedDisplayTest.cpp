// The clean-feed monitor on a real X server (Xorg with the dummy driver), made in this
// process and by the real helper executable.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "platform/DisplayError.h"
#include "platform/ProcFiles.h"
#include "platform/TestDisplayProcess.h"
#include "platform/x11/CleanFeedLayout.h"
#include "platform/x11/VORNEVirtualDisplay.h"
#include "platform/x11/X11CleanFeedDisplay.h"
#include "platform/x11/X11Platform.h"
#include "tests/display/XServerProbe.h"
#include "tests/platform/cleanfeed/FakeHelpers.h"

using namespace vorne;
using vorne::testing::closeAndWait;
using vorne::testing::eventually;
using vorne::testing::SeenScreen;
using vorne::testing::XServerProbe;

namespace {

std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

// A child of this process (any of its threads) whose command line contains `argument`.
pid_t childRunning(const std::string& argument) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    pid_t pid = 0;
    while (children >> pid) {
      const std::string text = readSmallFile("/proc/" + std::to_string(pid) + "/cmdline");
      if (text.find(argument) != std::string::npos) return pid;
    }
  }
  return 0;
}

#ifdef VORNE_MONITOR_EXECUTABLE
TestDisplayProcess::StartResult startRealHelper() {
  TestDisplayProcess::Options options;
  options.executable = VORNE_MONITOR_EXECUTABLE;
  return TestDisplayProcess::start(options);
}
#endif

// Each test starts without a clean feed and with the screen size on record, and TearDown puts both
// back. The tests share one X server, so anything left behind would change what the next one
// measures.
class CleanFeedDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unset and empty both skip. The probe is then never made, which is how TearDown knows there
    // is nothing to undo.
    const char* display = std::getenv("VORNE_TEST_XORG_DISPLAY");
    if (!display || !*display)
      GTEST_SKIP() << "VORNE_TEST_XORG_DISPLAY is not set (run inside scripts/with-test-env.sh)";
    display_ = display;
    ::setenv("DISPLAY", display, 1);  // for the helpers and xrandr
    probe_ = std::make_unique<XServerProbe>(display_);
    // Must come before the measurements. A clean feed left beside a 1920-wide monitor would make
    // rightEdge_ 3840 instead of 1920, and every expected position would be wrong.
    clearCleanFeed();
    original_ = probe_->screen();
    // The rightmost edge of all monitors: one at 0 that is 1920 wide and one at 1920 that is 1280
    // wide give 3200. Stays 0 when there are none.
    for (const auto& m : probe_->monitors()) rightEdge_ = std::max(rightEdge_, m.x + m.width);
  }

  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp skipped the test.
    if (!probe_) return;
    clearCleanFeed();
    // A test that stopped halfway may have left the screen enlarged. The comparison includes the
    // millimetres, so a change in physical size alone is also put back.
    if (!(probe_->screen() == original_)) probe_->setScreen(original_);
  }

  void clearCleanFeed() {
    // Loops over a copied list, so deleting while looping is fine, and several monitors of the
    // same name are all removed.
    for (const auto& m : probe_->monitorsNamed(kCleanFeedName)) probe_->deleteMonitor(m.atom);
  }

  // The clean feed is listed once, right of the other monitors, with its size; `id` is its
  // name atom.
  void expectCleanFeedShown(uint32_t id) {
    const auto shown = probe_->monitorsNamed(kCleanFeedName);
    // Needed before shown[0] is read. A failed ASSERT leaves only this helper function; the
    // calling test goes on.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].atom, id);
    EXPECT_EQ(probe_->existingAtom(kCleanFeedName), id);
    EXPECT_EQ(shown[0].x, rightEdge_);
    EXPECT_EQ(shown[0].y, 0);
    EXPECT_EQ(shown[0].width, 1920);
    EXPECT_EQ(shown[0].height, 1080);
    // 531 by 299 mm for 1920x1080 is about 92 pixels per inch in both directions.
    EXPECT_EQ(shown[0].widthMm, 531);
    EXPECT_EQ(shown[0].heightMm, 299);
    const auto screen = probe_->screen();
    // At least, not exactly: a screen that already had room may be larger.
    EXPECT_GE(screen.width, rightEdge_ + 1920);
    EXPECT_GE(screen.height, 1080);
    // The way xrandr prints a monitor: with a right edge of 1920 this ends in "+1920+0". It is
    // searched for as a substring because xrandr adds text around it.
    const std::string expected =
        "VORNE Clean Feed 1920/531x1080/299+" + std::to_string(rightEdge_) + "+0";
    EXPECT_NE(commandOutput("xrandr --listmonitors").find(expected), std::string::npos) << expected;
  }

  void expectCleanFeedGone() {
    // Compares the pixel size only; a test that also cares about the millimetres compares the
    // whole SeenScreen.
    EXPECT_TRUE(probe_->monitorsNamed(kCleanFeedName).empty());
    EXPECT_EQ(probe_->screen().width, original_.width);
    EXPECT_EQ(probe_->screen().height, original_.height);
  }

  std::string display_;
  std::unique_ptr<XServerProbe> probe_;
  SeenScreen original_;
  int rightEdge_ = 0;
};

TEST_F(CleanFeedDisplay, ExistsExactlyAsLongAsTheObject) {
  DisplayError error;
  auto display = VORNEVirtualDisplay::create(kCleanFeedName, &error, display_);
  ASSERT_NE(display, nullptr) << error.errorDescription;
  EXPECT_NE(display->displayID(), 0u);
  expectCleanFeedShown(display->displayID());
  // The checks follow without any waiting, so the destructor has to have removed the monitor and
  // restored the size by the time it returns.
  display.reset();
  expectCleanFeedGone();
  EXPECT_EQ(probe_->screen(), original_);
}

TEST_F(CleanFeedDisplay, LeavesTheScreenSizeAloneWhenItHadRoomOrWasResizedSince) {
  // A screen with room to spare is not touched at all.
  const SeenScreen roomy{rightEdge_ + 1920 + 64, std::max(original_.height, 1200), 1100, 320};
  // With a right edge of 1920 the screen becomes 3904 wide, 64 more than the 3840 the clean feed
  // needs.
  ASSERT_TRUE(probe_->setScreen(roomy));
  {
    DisplayError error;
    auto display = VORNEVirtualDisplay::create(kCleanFeedName, &error, display_);
    ASSERT_NE(display, nullptr) << error.errorDescription;
    EXPECT_EQ(probe_->screen().width, roomy.width);
  }
  EXPECT_EQ(probe_->screen().width, roomy.width);
  EXPECT_EQ(probe_->screen().height, roomy.height);

  // A size the user chose while the display existed is theirs to keep.
  ASSERT_TRUE(probe_->setScreen(original_));
  DisplayError error;
  auto display = VORNEVirtualDisplay::create(kCleanFeedName, &error, display_);
  ASSERT_NE(display, nullptr) << error.errorDescription;
  // Only 32 columns to spare this time, so the width differs from both `roomy` and the bare
  // minimum, and a screen that was put back would show up in the check below.
  const SeenScreen chosen{rightEdge_ + 1920 + 32, 1200, 1090, 320};
  ASSERT_TRUE(probe_->setScreen(chosen));
  display.reset();
  EXPECT_TRUE(probe_->monitorsNamed(kCleanFeedName).empty());
  EXPECT_EQ(probe_->screen().width, chosen.width);
}

#ifdef VORNE_MONITOR_EXECUTABLE

TEST_F(CleanFeedDisplay, HelperHoldsTheDisplayUntilClosed) {
  auto started = startRealHelper();
  ASSERT_NE(started.process, nullptr) << started.error.errorDescription;
  expectCleanFeedShown(started.process->displayID());
  // Named in ps and top, not after the /proc/self/exe it was started as.
  EXPECT_EQ(readSmallFile("/proc/" + std::to_string(started.process->pid()) + "/comm"),
            "vorne-helper\n");
  // The host finds it among the screens by the id the helper reported.
  const auto screens = x11::makeX11Platform(display_).windowServer->screens();
  const auto own = std::find_if(screens.begin(), screens.end(), [&](const Screen& screen) {
    return screen.displayID == started.process->displayID();
  });
  ASSERT_NE(own, screens.end());
  EXPECT_TRUE(own->isOwnVirtualDisplay);
  EXPECT_EQ(std::count_if(screens.begin(), screens.end(),
                          [](const Screen& screen) { return screen.isOwnVirtualDisplay; }),
            1);
  const int status = closeAndWait(*started.process);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expectCleanFeedGone();
}

TEST_F(CleanFeedDisplay, NextHelperRemovesTheDisplayOfAKilledOne) {
  auto first = startRealHelper();
  ASSERT_NE(first.process, nullptr) << first.error.errorDescription;
  // SIGKILL cannot be caught, so this helper gets no chance to remove its monitor.
  ASSERT_EQ(::kill(first.process->pid(), SIGKILL), 0);
  // The low seven bits of a wait status hold the signal that ended the process, 9 here.
  ASSERT_EQ(closeAndWait(*first.process) & 0x7f, SIGKILL);
  // Without a leftover monitor the rest of the test would prove nothing.
  ASSERT_EQ(probe_->monitorsNamed(kCleanFeedName).size(), 1u) << "a killed helper leaves it";

  auto second = startRealHelper();
  ASSERT_NE(second.process, nullptr) << second.error.errorDescription;
  // Requires a single monitor at the old right edge, so a second one placed beside the leftover
  // would fail.
  expectCleanFeedShown(second.process->displayID());
  closeAndWait(*second.process);
  // The second helper also undoes the enlargement the killed one made.
  expectCleanFeedGone();
}

TEST_F(CleanFeedDisplay, HelperCleansUpWhenItsParentIsKilled) {
  // The killed parent is an intermediate shell, so the helper's standard input stays open
  // here: only the parent-death signal can end it. As subreaper this test inherits the
  // orphaned helper and sees how it exits.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ChildProcessOptions options;
  options.executable = "/bin/sh";
  // With `sh -c`, the first argument after the script becomes $0, here the helper's path. The
  // trailing `:` gives the shell something left to do, so it stays as the parent and does not
  // replace itself with the helper.
  options.arguments = {"-c", "\"$0\" --virtual-display-helper; :", VORNE_MONITOR_EXECUTABLE};
  options.standardInput = ChildProcessOptions::Stream::pipe;
  options.standardOutput = ChildProcessOptions::Stream::pipe;
  options.standardError = ChildProcessOptions::Stream::inherit;
  std::string spawnError;
  auto shell = ChildProcess::spawn(options, &spawnError);
  ASSERT_NE(shell, nullptr) << spawnError;

  // Reading blocks until the helper, which shares the shell's output pipe, has printed its display
  // ID; the monitor must exist by then. The loop ends at a newline, at end of file or after 64
  // characters.
  std::string line;
  char c;
  while (line.size() < 64 && ::read(shell->standardOutput(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_FALSE(line.empty());
  ASSERT_EQ(probe_->monitorsNamed(kCleanFeedName).size(), 1u) << line;
  EXPECT_EQ(std::to_string(probe_->monitorsNamed(kCleanFeedName)[0].atom), line);

  // The kernel lists a thread's children in this file, and the main thread's ID equals the process
  // ID. It has to be read before the shell is killed, since the helper is no longer its child
  // afterwards. A failed read leaves 0 and fails the ASSERT.
  pid_t helper = 0;
  std::ifstream("/proc/" + std::to_string(shell->pid()) + "/task/" + std::to_string(shell->pid()) +
                "/children") >>
      helper;
  ASSERT_GT(helper, 0);

  ASSERT_TRUE(shell->sendSignal(SIGKILL));
  shell->wait();
  // -1 does not count as a normal exit, so if the helper never ends the status check fails too.
  int status = -1;
  // WNOHANG returns 0 while the helper still runs, so each poll comes back at once.
  EXPECT_TRUE(eventually([&] { return ::waitpid(helper, &status, WNOHANG) == helper; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  expectCleanFeedGone();
}

// The platform's clean-feed service: the helper gets the service's X display (not the
// host's), and the display it reports is the screen the window server calls the host's own.
TEST_F(CleanFeedDisplay, ServiceStartsTheHelperOnItsDisplayAndCloseCompletesOnceItIsGone) {
  ::unsetenv("DISPLAY");
  auto service = x11::makeCleanFeedDisplayService(display_, VORNE_MONITOR_EXECUTABLE);
  // Started while DISPLAY is unset, so the helper can only have learned the display from the
  // service. The variable is set again right after because expectCleanFeedShown runs xrandr.
  auto started = service->start();
  ::setenv("DISPLAY", display_.c_str(), 1);
  ASSERT_NE(started.display, nullptr) << started.errorDescription;
  EXPECT_TRUE(started.errorDescription.empty());
  expectCleanFeedShown(started.display->displayID());

  const auto screens = x11::makeX11Platform(display_).windowServer->screens();
  const auto own = std::find_if(screens.begin(), screens.end(),
                                [](const Screen& screen) { return screen.isOwnVirtualDisplay; });
  ASSERT_NE(own, screens.end());
  EXPECT_EQ(own->displayID, started.display->displayID());
  EXPECT_EQ(own->name, kCleanFeedName);

  // The completion runs once the helper has removed the monitor and ended.
  std::promise<void> closed;
  started.display->close([&] { closed.set_value(); });
  // The limit turns a completion that never comes into a failure instead of a hang.
  ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  expectCleanFeedGone();
  std::promise<void> again;
  started.display->close([&] { again.set_value(); });
  // Waiting zero seconds only looks: it passes only if the completion has already run when close()
  // returns.
  EXPECT_EQ(again.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "a later close completes at once";
}

// A helper that no longer runs (stopped, as by a debugger) at quit: the close escalates to
// SIGKILL and a fresh helper removes the monitor and shrinks the screen, all well inside the
// headless host's 10 s shutdown deadline.
TEST_F(CleanFeedDisplay, ServiceRemovesTheDisplayOfAStalledHelperInsideTheShutdownDeadline) {
  auto started = x11::makeCleanFeedDisplayService(display_, VORNE_MONITOR_EXECUTABLE)->start();
  ASSERT_NE(started.display, nullptr) << started.errorDescription;
  const pid_t helper = childRunning("--virtual-display-helper");
  ASSERT_GT(helper, 0);
  ASSERT_EQ(::kill(helper, SIGSTOP), 0);

  const auto before = std::chrono::steady_clock::now();
  std::promise<void> closed;
  started.display->close([&] { closed.set_value(); });
  const bool inTime =
      closed.get_future().wait_for(std::chrono::seconds(8)) == std::future_status::ready;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - before;
  EXPECT_TRUE(inTime) << "the close took longer than 8 s";
  if (!inTime) ::kill(helper, SIGKILL);
  EXPECT_LT(took.count(), 8.0);
  expectCleanFeedGone();
  EXPECT_EQ(probe_->screen(), original_);
}

TEST_F(CleanFeedDisplay, ServiceHandleReleasedWithoutCloseStillRemovesTheDisplay) {
  // The service is a temporary that ends with this statement, so the handle has to work without
  // it.
  auto started = x11::makeCleanFeedDisplayService(display_, VORNE_MONITOR_EXECUTABLE)->start();
  ASSERT_NE(started.display, nullptr) << started.errorDescription;
  started.display.reset();
  // Releasing the handle gives no completion to wait for, hence the polling.
  EXPECT_TRUE(eventually([&] { return probe_->monitorsNamed(kCleanFeedName).empty(); }));
  EXPECT_TRUE(eventually([&] { return probe_->screen().width == original_.width; }));
}

#endif  // VORNE_MONITOR_EXECUTABLE

}  // namespace

#ifdef VORNE_MONITOR_EXECUTABLE

// The helper's failures reach the host as its texts.
TEST(CleanFeedHelperFailure, ReportsWhyTheDisplayCannotBeMade) {
  const std::string unsupported = DisplayErrorText::unsupported;
  struct Case {
    const char* name;
    std::string display;
    std::vector<std::string> acceptable;
  };
  // Each case pairs a display with the texts that count as a correct answer. The Xvfb case joins
  // only when the variable is set and not empty.
  std::vector<Case> cases = {{"no X server", ":7391", {unsupported}}};
  if (const char* xvfb = std::getenv("VORNE_TEST_XVFB_DISPLAY"); xvfb && *xvfb) {
    // Xvfb's screen cannot grow, so there is no room for 1080 more columns.
    cases.push_back({"Xvfb",
                     xvfb,
                     {DisplayErrorText::cannotConfigure, unsupported, DisplayErrorText::refused}});
  }
  for (const Case& c : cases) {
    ::setenv("DISPLAY", c.display.c_str(), 1);
    auto started = startRealHelper();
    EXPECT_EQ(started.process, nullptr) << c.name;
    EXPECT_NE(std::find(c.acceptable.begin(), c.acceptable.end(), started.error.errorDescription),
              c.acceptable.end())
        << c.name << ": " << started.error.errorDescription;
  }
  ::unsetenv("DISPLAY");
  // DISPLAY stays unset after this test; the CleanFeedDisplay fixture sets it again in SetUp.
  auto started = startRealHelper();
  EXPECT_EQ(started.error.errorDescription, unsupported) << "without DISPLAY";
}

TEST(CleanFeedServiceFailure, ReportsTheHelpersTextOrAMissingExecutable) {
  auto unreachable = x11::makeCleanFeedDisplayService(":7391", VORNE_MONITOR_EXECUTABLE)->start();
  EXPECT_EQ(unreachable.display, nullptr);
  EXPECT_EQ(unreachable.errorDescription, DisplayErrorText::unsupported);
  // The display is the same unreachable one as above, so the different text shows that the missing
  // executable is what gets reported.
  auto missing = x11::makeCleanFeedDisplayService(":7391", "/nonexistent/vorne-monitor")->start();
  EXPECT_EQ(missing.display, nullptr);
  EXPECT_EQ(missing.errorDescription, DisplayErrorText::executableMissing);
}

#endif
