// The picture-size script run by a real Lua interpreter against a stand-in for Resolve's
// scripting API (fixtures/resolve_api_stub.lua). The stub's wait ends each poll at once
// and ends the script after the last one, so nothing here waits in real time.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"

using namespace vorne;

namespace {

constexpr const char* kLua = "/usr/bin/lua5.4";

struct ScriptRun {
  std::string output;
  int exitStatus = -1;
};

ScriptRun runScript(const std::string& polls, bool watch, std::vector<std::string> extra = {}) {
  ChildProcessOptions options;
  options.executable = kLua;
  options.arguments = {VORNE_RESOLVE_SCRIPT};
  options.extraEnvironment = {std::string("LUA_INIT_5_4=@") + VORNE_RESOLVE_STUB,
                              "VORNE_STUB_POLLS=" + polls,
                              // A watch value from the test's own environment must not leak in.
                              std::string("VORNE_PICTURE_WATCH=") + (watch ? "1" : "")};
  options.extraEnvironment.insert(options.extraEnvironment.end(), extra.begin(), extra.end());
  options.standardOutput = ChildProcessOptions::Stream::pipe;
  options.standardError = ChildProcessOptions::Stream::inherit;
  std::string error;
  auto child = ChildProcess::spawn(options, &error);
  ScriptRun run;
  if (!child) {
    ADD_FAILURE() << error;
    return run;
  }
  char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{child->standardOutput(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t got = ::read(child->standardOutput(), buffer, sizeof buffer);
    if (got <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  if (!child->tryWait()) child->sendSignal(SIGKILL);
  const int status = child->wait();
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class LuaScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kLua, X_OK) != 0) GTEST_SKIP() << kLua << " is missing (Debian package lua5.4)";
  }
};

TEST_F(LuaScript, WatchesTheTimelineSizeAndKeepsBeating) {
  const ScriptRun run = runScript(
      "1920x1080,1920x1080,3840x2160,noproject,3840x2160,project:1280x720,gone,2048x1080", true);
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.output,
            "VORNE_FORMAT 1920 1080\nVORNE_TICK\nSTUB_WAIT 0.5\n"
            "VORNE_TICK\nSTUB_WAIT 0.5\n"
            "VORNE_FORMAT 3840 2160\nVORNE_TICK\nSTUB_WAIT 0.5\n"
            // No project: heartbeats go on, and the size is announced again when it returns.
            "VORNE_TICK\nSTUB_WAIT 0.5\n"
            "VORNE_FORMAT 3840 2160\nVORNE_TICK\nSTUB_WAIT 0.5\n"
            // A project without a timeline: the project's own size.
            "VORNE_FORMAT 1280 720\nVORNE_TICK\nSTUB_WAIT 0.5\n"
            // Resolve gone: the script survives the error and reconnects.
            "VORNE_TICK\nSTUB_WAIT 0.5\n"
            "VORNE_FORMAT 2048 1080\nVORNE_TICK\nSTUB_WAIT 0.5\n");
}

TEST_F(LuaScript, PollIntervalCanBeShortenedButStaysWithinTheHeartbeatLimit) {
  struct Case {
    const char* value;
    const char* wait;
  };
  for (const Case& c : {Case{"0.05", "STUB_WAIT 0.05\n"}, Case{"5", "STUB_WAIT 0.5\n"},
                        Case{"fast", "STUB_WAIT 0.5\n"}, Case{"-1", "STUB_WAIT 0.5\n"}}) {
    const ScriptRun run =
        runScript("noproject", true, {std::string("VORNE_PICTURE_POLL_SECONDS=") + c.value});
    EXPECT_EQ(run.output, std::string("VORNE_TICK\n") + c.wait) << c.value;
  }
}

TEST_F(LuaScript, WithoutWatchPrintsOnceAndExits) {
  struct Case {
    const char* polls;
    const char* output;
    int exitStatus;
  };
  for (const Case& c : {Case{"1920x1080,3840x2160", "VORNE_FORMAT 1920 1080\n", 0},
                        Case{"project:1280x720", "VORNE_FORMAT 1280 720\n", 0},
                        Case{"noproject", "", 1}, Case{"gone", "", 1}}) {
    const ScriptRun run = runScript(c.polls, false);
    EXPECT_EQ(run.output, c.output) << c.polls;
    EXPECT_EQ(run.exitStatus, c.exitStatus) << c.polls;
  }
}

TEST_F(LuaScript, IgnoresSettingsOutsideThePictureLimits) {
  const ScriptRun run = runScript("15x1080,1920x1080", true);
  EXPECT_EQ(run.output,
            "VORNE_TICK\nSTUB_WAIT 0.5\n"
            "VORNE_FORMAT 1920 1080\nVORNE_TICK\nSTUB_WAIT 0.5\n");
}

}  // namespace
