// The real helper process in Wayland sessions: the clean feed is an output of the
// compositor's own with the "VORNE Clean Feed" monitor over it inside Xwayland; without a
// compositor that can make one, the helper fails with the user-facing text.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/ChildProcess.h"
#include "platform/CleanFeedDisplay.h"
#include "platform/DisplayError.h"
#include "platform/TestDisplayProcess.h"
#include "tests/support/Eventually.h"
#include "tests/support/SessionUser.h"
#include "tests/support/XrandrMonitors.h"

using namespace vorne;

namespace {

struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Area&) const = default;
};

// The monitors Xwayland lists, by name. sway cannot switch off an output it made, so the
// helper parks it a few pixels wide at the right edge: such slivers are not the user's.
constexpr int kParkedWidth = 8;

std::map<std::string, Area> monitors(const std::vector<std::string>& environment) {
  std::map<std::string, Area> found;
  for (const auto& m : vorne::testing::listedMonitors("", environment))
    if (m.width > kParkedWidth) found[m.name] = {m.x, m.y, m.width, m.height};
  return found;
}

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The helper as the desktop user runs it: as root it would leave root's files in the
// session user's runtime directory.
std::string helperExecutable() {
  // The wrapper's folder goes when the test program ends.
  struct Wrapper {
    std::filesystem::path directory;
    std::string executable = VORNE_MONITOR_EXECUTABLE;
    Wrapper() {
      if (::getuid() != 0) return;
      char pattern[] = "/tmp/vorne-wayland-helper.XXXXXX";
      if (!::mkdtemp(pattern)) return;
      directory = pattern;
      std::filesystem::permissions(directory, std::filesystem::perms(0755));
      executable = vorne::testing::asSessionUser(directory, VORNE_MONITOR_EXECUTABLE);
    }
    ~Wrapper() {
      std::error_code ignored;
      if (!directory.empty()) std::filesystem::remove_all(directory, ignored);
    }
  };
  static const Wrapper wrapper;
  return wrapper.executable;
}

TestDisplayProcess::Options helperOptions(std::vector<std::string> environment) {
  TestDisplayProcess::Options options;
  options.executable = helperExecutable();
  options.extraEnvironment = std::move(environment);
  return options;
}

TEST(WaylandHelper, ACompositorWithoutAProviderIsAFailureForTheUser) {
  // Nothing is asked of any server: the session alone says there is no provider.
  auto started = TestDisplayProcess::start(
      helperOptions({"WAYLAND_DISPLAY=/nonexistent/wayland-9", "XDG_SESSION_TYPE=wayland",
                     "SWAYSOCK=", "XDG_CURRENT_DESKTOP=KDE", "VORNE_CLEAN_FEED_PROVIDER="}));
  EXPECT_FALSE(started.process);
  EXPECT_EQ(started.error.errorDescription, DisplayErrorText::refused);
}

struct Session {
  const char* name;
  std::vector<std::string> environment;
};

// The test environment's compositor sessions; empty when they are not running.
std::vector<Session> sessions() {
  std::vector<Session> found;
  if (!variable("VORNE_TEST_SWAY_SOCK").empty()) {
    found.push_back({"sway",
                     {"WAYLAND_DISPLAY=" + variable("VORNE_TEST_SWAY_WAYLAND_DISPLAY"),
                      "SWAYSOCK=" + variable("VORNE_TEST_SWAY_SOCK"),
                      "XDG_RUNTIME_DIR=" + variable("VORNE_TEST_SWAY_RUNTIME_DIR"),
                      "DBUS_SESSION_BUS_ADDRESS=" + variable("VORNE_TEST_SWAY_DBUS"),
                      "DISPLAY=" + variable("VORNE_TEST_SWAY_XDISPLAY"), "XDG_SESSION_TYPE=wayland",
                      "XDG_CURRENT_DESKTOP=sway"}});
  }
  if (!variable("VORNE_TEST_MUTTER_DBUS").empty()) {
    found.push_back({"mutter",
                     {"WAYLAND_DISPLAY=" + variable("VORNE_TEST_MUTTER_WAYLAND_DISPLAY"),
                      "SWAYSOCK=", "XDG_RUNTIME_DIR=" + variable("VORNE_TEST_MUTTER_RUNTIME_DIR"),
                      "DBUS_SESSION_BUS_ADDRESS=" + variable("VORNE_TEST_MUTTER_DBUS"),
                      "DISPLAY=" + variable("VORNE_TEST_MUTTER_XDISPLAY"),
                      "XAUTHORITY=" + variable("VORNE_TEST_MUTTER_XAUTHORITY"),
                      "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME"}});
  }
  return found;
}

void closeHelper(std::unique_ptr<TestDisplayProcess> helper, int* status = nullptr) {
  std::promise<int> ended;
  auto done = ended.get_future();
  helper->close([&ended](int waitStatus) { ended.set_value(waitStatus); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  if (status) *status = done.get();
}

TEST(WaylandHelper, TheMonitorLiesOverANewOutputAndGoesWithTheHelper) {
  const auto all = sessions();
  if (all.empty()) GTEST_SKIP() << "needs the compositor sessions of scripts/with-test-env.sh";
  for (const Session& session : all) {
    SCOPED_TRACE(session.name);
    const auto before = monitors(session.environment);
    ASSERT_EQ(before.count(kCleanFeedName), 0u);

    auto started = TestDisplayProcess::start(helperOptions(session.environment));
    ASSERT_TRUE(started.process) << started.error.errorDescription;
    const auto during = monitors(session.environment);
    ASSERT_EQ(during.count(kCleanFeedName), 1u);
    const Area feed = during.at(kCleanFeedName);
    EXPECT_EQ(feed.width, 1920);
    EXPECT_EQ(feed.height, 1080);
    // Laid over an output of its own, which takes that output's own monitor's place; the
    // user's monitors keep theirs.
    EXPECT_EQ(during.size(), before.size() + 1);
    for (const auto& [name, area] : before) {
      ASSERT_EQ(during.count(name), 1u) << name;
      EXPECT_EQ(during.at(name), area) << name;
      EXPECT_GE(feed.x, area.x + area.width) << "the clean feed overlaps " << name;
    }

    int status = -1;
    closeHelper(std::move(started.process), &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(vorne::testing::eventually(
        [&] { return monitors(session.environment).size() == before.size(); }, 10,
        std::chrono::milliseconds(100)))
        << "the compositor's output is still shown";
    EXPECT_EQ(monitors(session.environment).count(kCleanFeedName), 0u);
  }
}

TEST(WaylandHelper, AKilledHelpersOutputIsTakenOverByTheNext) {
  const auto all = sessions();
  if (all.empty()) GTEST_SKIP() << "needs the compositor sessions of scripts/with-test-env.sh";
  for (const Session& session : all) {
    SCOPED_TRACE(session.name);
    const auto before = monitors(session.environment);
    auto first = TestDisplayProcess::start(helperOptions(session.environment));
    ASSERT_TRUE(first.process) << first.error.errorDescription;
    const Area feed = monitors(session.environment).at(kCleanFeedName);
    ::kill(first.process->pid(), SIGKILL);
    closeHelper(std::move(first.process));

    auto second = TestDisplayProcess::start(helperOptions(session.environment));
    ASSERT_TRUE(second.process) << second.error.errorDescription;
    const auto during = monitors(session.environment);
    EXPECT_EQ(during.count(kCleanFeedName), 1u);
    EXPECT_EQ(during.size(), before.size() + 1) << "one output for the clean feed, not two";
    if (std::string(session.name) == "sway") {
      // sway cannot remove an output: the next helper takes the one it left.
      EXPECT_EQ(during.at(kCleanFeedName), feed);
    }
    closeHelper(std::move(second.process));
    EXPECT_TRUE(vorne::testing::eventually(
        [&] { return monitors(session.environment).size() == before.size(); }, 10,
        std::chrono::milliseconds(100)));
  }
}

}  // namespace
