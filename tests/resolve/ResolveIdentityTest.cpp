// Which processes count as DaVinci Resolve: its Linux build is an executable named
// "resolve", a name any program may have. Without a window a name is not enough.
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

constexpr const char* kResolve = "com.blackmagic-design.davinciresolve";

TEST(ResolveIdentity, ANameCountsOnlyForAProcessWithWindows) {
  struct Case {
    const char* name;
    ProcessFacts facts;
    std::optional<std::string> identity;
  };
  const Case cases[] = {
      {"windowed executable", {std::nullopt, {}, "resolve", "resolve", true}, kResolve},
      {"windowed argv[0]", {std::nullopt, {}, "bash", "resolve", true}, kResolve},
      {"windowed, by its window class", {std::nullopt, {"resolve"}, "x", "x", true}, kResolve},
      {"windowless executable", {std::nullopt, {}, "resolve", "resolve", false}, std::nullopt},
      {"windowless argv[0]", {std::nullopt, {}, "sleep", "resolve", false}, std::nullopt},
      {"windowless Wine editor",
       {std::nullopt, {}, "wine", "JianyingPro.exe", false},
       std::nullopt},
      {"windowless Flatpak",
       {"com.blackmagic-design.DaVinciResolve", {}, "resolve", "", false},
       "com.blackmagic-design.DaVinciResolve"},
  };
  for (const Case& c : cases) EXPECT_EQ(bundleIdentifierFor(c.facts), c.identity) << c.name;
}

// On a real X server: a process called "resolve" (by its executable or its argv[0]) that
// has no window is not among the running applications.
TEST(ResolveIdentity, AWindowlessProcessNamedResolveIsNotRunningResolve) {
  const char* display = std::getenv("VORNE_TEST_XVFB_DISPLAY");
  if (!display || !*display)
    GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";
  std::string pattern = (fs::temp_directory_path() / "vorne-identity-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  const fs::path directory = pattern;
  const fs::path named = directory / "resolve";
  fs::copy_file("/bin/sleep", named);
  fs::permissions(named, fs::perms::owner_all);

  ChildProcessOptions byExecutable;
  byExecutable.executable = named.string();
  byExecutable.arguments = {"60"};
  ChildProcessOptions byArgument;
  byArgument.executable = "/bin/bash";
  byArgument.arguments = {"-c", "exec -a resolve /bin/sleep 60"};
  auto first = ChildProcess::spawn(byExecutable);
  auto second = ChildProcess::spawn(byArgument);
  ASSERT_TRUE(first && second);
  // Until bash has become "resolve".
  ASSERT_TRUE(vorne::testing::eventually([&] {
    return fs::read_symlink("/proc/" + std::to_string(second->pid()) + "/exe") ==
               "/usr/bin/sleep" ||
           fs::read_symlink("/proc/" + std::to_string(second->pid()) + "/exe") == "/bin/sleep";
  }));

  const auto apps = x11::makeX11Platform(display).windowServer->runningApplications();
  for (pid_t pid : {first->pid(), second->pid()}) {
    const auto found = std::find_if(
        apps.begin(), apps.end(), [&](const RunningApplication& a) { return a.processID == pid; });
    EXPECT_EQ(found, apps.end()) << "pid " << pid << " counts as "
                                 << found->bundleIdentifier.value_or("?");
  }
  EXPECT_TRUE(std::none_of(apps.begin(), apps.end(), [](const RunningApplication& a) {
    return a.bundleIdentifier == std::string(kResolve);
  }));
  first->sendSignal(SIGKILL);
  second->sendSignal(SIGKILL);
  first->wait();
  second->wait();
  fs::remove_all(directory);
}

}  // namespace
