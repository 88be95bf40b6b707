// The browser viewer end to end: tests/web/viewer_check.py starts a headless host with the
// test pattern and a headless browser, and checks one scenario by what the page shows.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct CheckRun {
  int status = -1;
  std::string output;
};

CheckRun runCheck(const std::string& browser, const std::string& scenario) {
  std::string command = std::string("/usr/bin/python3 ") + VORNE_VIEWER_CHECK + " " + scenario +
                        " --browser " + browser + " --monitor " + VORNE_MONITOR + " --view " +
                        VORNE_VIEW;
#ifdef VORNE_DEMO_EDITOR
  command += std::string(" --demo-editor ") + VORNE_DEMO_EDITOR;
#endif
  command += " 2>&1";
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

struct Scenario {
  const char* browser;  // chromium (DevTools protocol) or firefox (WebDriver BiDi)
  const char* name;
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.browser << " " << scenario.name;
}

class WebViewer : public testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    if (!std::getenv("VORNE_TEST_WEB_ADDRESS"))
      GTEST_SKIP() << "needs scripts/with-test-env.sh (a non-loopback test address)";
#ifdef VORNE_DEMO_EDITOR
    if (!std::getenv("VORNE_TEST_XORG_DISPLAY"))
      GTEST_SKIP() << "needs VORNE_TEST_XORG_DISPLAY (scripts/with-test-env.sh)";
#endif
    const std::string binary =
        std::string(GetParam().browser) == "firefox" ? "firefox-esr" : "chromium";
    if (std::system(("command -v " + binary + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << binary << " is not installed (scripts/deps/web.txt)";
  }
};

TEST_P(WebViewer, Holds) {
  const CheckRun run = runCheck(GetParam().browser, GetParam().name);
  EXPECT_EQ(run.status, 0) << run.output;
}

// bars: the test pattern's bars read back from the canvas within a tolerance, across a
// quality change that changes the picture size.
// busy: a native client is told busy while the browser watches, and the other way round.
// refused: a wrong or missing token, a foreign or missing Origin get 403.
// insecure: plain HTTP from a LAN address gets the explanation; loopback gets the viewer.
// reconnect: the page gets pictures again after the host restarts.
// abuse: oversized and fragmented messages, TLS garbage, stalled handshakes and a client
// that stops reading end only their own connection; the native port serves throughout.
#ifdef VORNE_DEMO_EDITOR
// switch: the model host follows a demo Jianying and then a demo Premiere Pro on the Xorg
// server; the page keeps its WebSocket, shows the switch note, then each cropped picture.
INSTANTIATE_TEST_SUITE_P(Editors, WebViewer,
                         testing::Values(Scenario{"chromium", "switch"},
                                         Scenario{"firefox", "switch"}),
                         [](const auto& info) {
                           return std::string(info.param.browser) + "_" + info.param.name;
                         });
#else
// The abuse runs once: it speaks raw bytes, the browser only checks the page afterwards.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, WebViewer,
    testing::Values(Scenario{"chromium", "bars"}, Scenario{"chromium", "busy"},
                    Scenario{"chromium", "refused"}, Scenario{"chromium", "insecure"},
                    Scenario{"chromium", "reconnect"}, Scenario{"chromium", "abuse"},
                    Scenario{"firefox", "bars"}, Scenario{"firefox", "busy"},
                    Scenario{"firefox", "refused"}, Scenario{"firefox", "insecure"},
                    Scenario{"firefox", "reconnect"}),
    [](const auto& info) { return std::string(info.param.browser) + "_" + info.param.name; });
#endif

}  // namespace
