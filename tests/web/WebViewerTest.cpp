// The browser viewer end to end: tests/web/viewer_check.py starts a headless host with the
// test pattern and a headless Chromium, and checks one scenario by what the page shows.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

struct CheckRun {
  int status = -1;
  std::string output;
};

CheckRun runCheck(const std::string& scenario) {
  const std::string command = std::string("/usr/bin/python3 ") + VORNE_VIEWER_CHECK + " " +
                              scenario + " --monitor " + VORNE_MONITOR + " --view " + VORNE_VIEW +
                              " 2>&1";
  CheckRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class WebViewer : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!std::getenv("VORNE_TEST_WEB_ADDRESS"))
      GTEST_SKIP() << "needs scripts/with-test-env.sh (a non-loopback test address)";
    if (std::system("command -v chromium >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "chromium is not installed (scripts/deps/web.txt)";
  }
};

TEST_P(WebViewer, Holds) {
  const CheckRun run = runCheck(GetParam());
  EXPECT_EQ(run.status, 0) << run.output;
}

// bars: the test pattern's bars read back from the canvas within a tolerance.
// busy: a native client is told busy while the browser watches, and the other way round.
// refused: a wrong or missing token, a foreign or missing Origin get 403.
// insecure: plain HTTP from a LAN address gets the explanation; loopback gets the viewer.
// reconnect: the page gets pictures again after the host restarts.
// abuse: oversized and fragmented messages, TLS garbage, stalled handshakes and a client
// that stops reading end only their own connection; the native port serves throughout.
INSTANTIATE_TEST_SUITE_P(Scenarios, WebViewer,
                         testing::Values("bars", "busy", "refused", "insecure", "reconnect",
                                         "abuse"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
