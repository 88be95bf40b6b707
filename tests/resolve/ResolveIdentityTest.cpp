// Which processes count as DaVinci Resolve: its Linux build is an executable named
// "resolve". /proc lists every user's processes; without a window only the host's own
// user's count.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/BundleIdentifier.h"
#include "platform/ChildProcess.h"
#include "platform/x11/X11Platform.h"
#include "tests/support/Eventually.h"

using namespace vorne;
namespace fs = std::filesystem;

namespace {

// Expected when the executable, argv[0] or window class gives the match. The Flatpak rows expect
// their own application ID instead, which differs in letter case, so the two must not be merged.
constexpr const char* kResolve = "com.blackmagic-design.davinciresolve";

TEST(ResolveIdentity, AWindowlessProcessCountsOnlyForTheHostsUser) {
  struct Case {
    const char* name;
    // Filled by position in the table: the last two flags are "has a window", then "belongs to the
    // host's user".
    ProcessFacts facts;
    // nullopt means the process must not count as an editor.
    std::optional<std::string> identity;
  };
  const Case cases[] = {
      {"windowed executable", {std::nullopt, {}, "resolve", "resolve", true, true}, kResolve},
      {"windowed argv[0]", {std::nullopt, {}, "bash", "resolve", true, true}, kResolve},
      {"windowed, by its window class",
       {std::nullopt, {"resolve"}, "x", "x", true, true},
       kResolve},
      {"windowless executable", {std::nullopt, {}, "resolve", "resolve", false, true}, kResolve},
      {"windowless Wine editor",
       {std::nullopt, {}, "wine", "JianyingPro.exe", false, true},
       "com.lemon.lvpro"},
      {"another user's windowless executable",
       {std::nullopt, {}, "resolve", "resolve", false, false},
       std::nullopt},
      {"another user's windowless argv[0]",
       {std::nullopt, {}, "sleep", "resolve", false, false},
       std::nullopt},
      {"windowless Flatpak",
       {"com.blackmagic-design.DaVinciResolve", {}, "resolve", "", false, true},
       "com.blackmagic-design.DaVinciResolve"},
      {"another user's windowless Flatpak",
       {"com.blackmagic-design.DaVinciResolve", {}, "resolve", "", false, false},
       std::nullopt},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
  // failed.
  for (const Case& c : cases) EXPECT_EQ(bundleIdentifierFor(c.facts), c.identity) << c.name;
}

// On a real X server: a windowless process called "resolve" is Resolve when it is the
// host's user's, and not when another user runs it.
TEST(ResolveIdentity, AnotherUsersWindowlessResolveIsNotRunning) {
  const char* display = std::getenv("VORNE_TEST_XVFB_DISPLAY");
  if (!display || !*display)
    GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  // mkdtemp replaces the X's in place, so the string must be writable and holds the real path
  // afterwards.
  std::string pattern = (fs::temp_directory_path() / "vorne-identity-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const fs::path directory = pattern;
  // mkdtemp creates the directory with mode 0700; without this, nobody could not reach the program
  // inside.
  fs::permissions(directory, fs::perms(0755));
  const fs::path named = directory / "resolve";
  // A copy rather than a symlink, because /proc/<pid>/exe names the file a link leads to, which
  // would be sleep.
  fs::copy_file("/bin/sleep", named);
  fs::permissions(named, fs::perms(0755));

  ChildProcessOptions theirs;
  theirs.executable = "/usr/bin/setpriv";
  // setpriv execs the program in its own process, so the spawned pid stays valid. The 60 seconds
  // bound the child's life if an assertion ends the test early.
  theirs.arguments = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", named.string(), "60"};
  auto other = ChildProcess::spawn(theirs);
  ASSERT_TRUE(other);
  // Until setpriv has become "resolve".
  ASSERT_TRUE(vorne::testing::eventually([&] {
    // A failed read gives an empty path, which differs from `named`, so polling goes on. Without
    // this wait, the check below could pass merely because it saw setpriv.
    std::error_code error;
    return fs::read_symlink("/proc/" + std::to_string(other->pid()) + "/exe", error) == named;
  }));
  auto listed = [&](pid_t pid) -> std::optional<std::string> {
    const auto apps = x11::makeX11Platform(display).windowServer->runningApplications();
    const auto found = std::find_if(
        apps.begin(), apps.end(), [&](const RunningApplication& a) { return a.processID == pid; });
    if (found == apps.end()) return std::nullopt;
    // "?" keeps a listed process without an identifier apart from an unlisted one, which would
    // otherwise satisfy the nullopt check.
    return found->bundleIdentifier.value_or("?");
  };
  EXPECT_EQ(listed(other->pid()), std::nullopt) << "another user's process counts";

  // The control: the same file run as the test's own user, so the user is what separates the two
  // results.
  ChildProcessOptions ours;
  ours.executable = named.string();
  ours.arguments = {"60"};
  auto own = ChildProcess::spawn(ours);
  ASSERT_TRUE(own);
  EXPECT_EQ(listed(own->pid()), std::optional<std::string>(kResolve));

  // Goes through pointers because the owning handles cannot be copied into the list; wait() reaps
  // each killed child.
  for (auto* child : {&other, &own}) {
    (*child)->sendSignal(SIGKILL);
    (*child)->wait();
  }
  fs::remove_all(directory);
}

}  // namespace
