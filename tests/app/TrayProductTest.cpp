// The shipped program without arguments: the tray application on the real host model and
// the X11 platform. On the test Xvfb there is no tray host, so the panel must open as a
// window and say why; the model must still find a demo editor and bind it, and a signal
// must end the process in order.
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "tests/app/ModelHostHarness.h"
#include "tests/support/TestSocket.h"

using namespace vorne;
using namespace vorne::test;

namespace {

bool servesThePage(uint16_t port) {
  bool connected = false;
  const int fd = vorne::testing::connectedSocket("127.0.0.1", port, 0, &connected);
  std::string reply;
  if (connected) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
      timeval wait{10, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buffer[512];
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) reply.assign(buffer, std::size_t(n));
    }
  }
  ::close(fd);
  return reply.rfind("HTTP/1.1 200", 0) == 0;
}

TEST(TrayProduct, WithoutATrayItRunsTheModelInAWindowAndQuitsInOrder) {
  const char* display = std::getenv("VORNE_TEST_XVFB_DISPLAY");
  if (!display) GTEST_SKIP() << "needs VORNE_TEST_XVFB_DISPLAY (scripts/with-test-env.sh)";
  DemoEditor editor(VORNE_DEMO_EDITOR_EXECUTABLE, display,
                    {"jianying", "--size", "960x600", "--position", "40,40"});
  ASSERT_FALSE(editor.window().empty()) << "the demo editor printed no window id";

  ChildProcessOptions options;
  options.executable = VORNE_MONITOR_EXECUTABLE;
  const uint16_t webPort = vorne::testing::freePort();
  options.arguments = {"--web-port", std::to_string(webPort)};
  options.extraEnvironment = {"DISPLAY=" + std::string(display)};
  options.standardOutput = ChildProcessOptions::Stream::pipe;
  options.standardError = ChildProcessOptions::Stream::pipe;
  options.parentDeathSignal = SIGKILL;
  std::string error;
  auto host = ChildProcess::spawn(options, &error);
  ASSERT_TRUE(host) << error;
  LineCollector diagnostics(host->standardOutput(), false);
  LineCollector errors(host->standardError(), true);
  auto startsWith = [](const std::string& prefix) {
    return [prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; };
  };
  auto contains = [](const std::string& part) {
    return [part](const std::string& line) { return line.find(part) != std::string::npos; };
  };

  EXPECT_TRUE(diagnostics.waitFor(startsWith("VORNE_BACKGROUND started version="), 20));
  EXPECT_TRUE(errors.waitFor(contains("no system tray"), 20)) << "the program must say why";
  EXPECT_TRUE(diagnostics.waitFor(startsWith("VORNE_AUTO bound editor=jianying"), 30));
  // The browser viewer runs beside the tray's model, on the port it was given (plain HTTP
  // is served to loopback).
  EXPECT_TRUE(diagnostics.waitFor(contains(":" + std::to_string(webPort) + "/?t="), 20));
  EXPECT_TRUE(servesThePage(webPort));

  const auto status = endedAfterSignal(*host, SIGTERM, 15);
  ASSERT_TRUE(status) << "the tray application did not end within 15 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

}  // namespace
