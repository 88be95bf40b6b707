// The tray application takes the options --headless takes: on --port it listens where it was
// told, with Qt's own options beside them.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "tests/app/ModelHostHarness.h"
#include "tests/app/WireTestClient.h"

using namespace vorne;
using namespace vorne::test;

namespace {

TEST(TrayOptions, TheTrayListensOnTheGivenPort) {
  const char* display = std::getenv("VORNE_TEST_XVFB_DISPLAY");
  if (!display) GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";
  DemoEditor editor(VORNE_DEMO_EDITOR_EXECUTABLE, display,
                    {"jianying", "--size", "960x600", "--position", "40,40"});
  ASSERT_FALSE(editor.window().empty()) << "the demo editor printed no window id";

  const uint16_t port = freePort();
  ChildProcessOptions options;
  options.executable = VORNE_MONITOR_EXECUTABLE;
  // The port is given in the joined form, --port=N, and the name as two arguments. The -platform
  // xcb pair is Qt's own, so the host must accept its options with Qt's beside them.
  options.arguments = {"--port=" + std::to_string(port), "--name", "Tray Port Host", "-platform",
                       "xcb"};
  options.extraEnvironment = {"DISPLAY=" + std::string(display)};
  options.standardOutput = ChildProcessOptions::Stream::pipe;
  options.standardError = ChildProcessOptions::Stream::pipe;
  options.parentDeathSignal = SIGKILL;
  std::string error;
  auto host = ChildProcess::spawn(options, &error);
  ASSERT_TRUE(host) << error;
  // Both pipes get a reader before the first wait, because a pipe that nobody empties fills up and
  // blocks the program writing to it.
  LineCollector diagnostics(host->standardOutput(), false);
  LineCollector errors(host->standardError(), true);
  // The bound line shows that the model is running, so the connection below tests the port and not
  // the start-up time.
  EXPECT_TRUE(diagnostics.waitFor(
      [](const std::string& line) {
        return line.rfind("VORNE_AUTO bound editor=jianying", 0) == 0;
      },
      30));
  WireClient client;
  EXPECT_TRUE(client.connectTo(port, 10)) << "nothing listens on --port " << port;

  const auto status = endedAfterSignal(*host, SIGTERM, 15);
  ASSERT_TRUE(status) << "the tray application did not end within 15 s of SIGTERM";
  // WEXITSTATUS means something only after a normal exit, so WIFEXITED comes first: a host that
  // SIGTERM simply killed fails here.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
