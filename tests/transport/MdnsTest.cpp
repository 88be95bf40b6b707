// The real advertisement through avahi-daemon, inside the private test network namespace
// (scripts/env/avahi.sh). Skipped elsewhere.
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/SystemServices.h"
#include "tests/support/Eventually.h"
#include "transport/StreamServer.h"

using namespace vorne;

namespace {

std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 512> buffer;
    while (fgets(buffer.data(), buffer.size(), pipe)) out += buffer.data();
    pclose(pipe);
  }
  return out;
}

// avahi-browse -p prints resolved lines as
// =;iface;proto;name;type;domain;host;address;port;txt, with the name escaped.
bool browseShows(const std::string& escapedName, uint16_t port) {
  std::istringstream lines(run("timeout -k 2 10 avahi-browse -rpt _vornemonitor._tcp 2>/dev/null"));
  const std::string service = ";" + escapedName + ";_vornemonitor._tcp;";
  const std::string portField = ";" + std::to_string(port) + ";";
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("=;", 0) == 0 && line.find(service) != std::string::npos &&
        line.find(portField) != std::string::npos)
      return true;
  return false;
}

// The name as avahi-browse -p prints it (avahi_escape_label): letters, digits, '-' and '_'
// as they are, '.' and '\\' after a backslash, every other byte as \DDD in decimal.
std::string escapeLabel(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x80 && std::isalnum(byte)) || c == '-' || c == '_') {
      out += c;
    } else if (c == '.' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "\\%03d", byte);
      out += code;
    }
  }
  return out;
}

// Each look runs avahi-browse: ask a few times a second, not hundreds.
template <class Condition>
bool eventually(Condition&& condition, double seconds) {
  return vorne::testing::eventually(condition, seconds, std::chrono::milliseconds(200));
}

}  // namespace

TEST(StreamServerMdns, AdvertisesTheComputerNameOnTheStreamPortUntilStopped) {
  if (!std::getenv("VORNE_TEST_AVAHI"))
    GTEST_SKIP() << "needs avahi-daemon in the test environment (scripts/with-test-env.sh)";
  const std::string name = readLocalizedHostName();
  const std::string escaped = escapeLabel(name);

  StreamServer server([](StreamQuality) {}, [](StreamServer::Status) {});
  server.start(name, Wire::port);
  EXPECT_TRUE(eventually([&] { return browseShows(escaped, Wire::port); }, 15))
      << run("timeout -k 2 10 avahi-browse -rpt _vornemonitor._tcp 2>&1");
  server.stop();
  EXPECT_TRUE(eventually([&] { return !browseShows(escaped, Wire::port); }, 15));
}

TEST(StreamServerMdns, TakesAvahisAlternativeNameWhenTheNameIsTaken) {
  if (!std::getenv("VORNE_TEST_AVAHI"))
    GTEST_SKIP() << "needs avahi-daemon in the test environment (scripts/with-test-env.sh)";
  // Another service already holds the name.
  const std::string pid =
      run("avahi-publish -s VorneTaken _vornemonitor._tcp 1234 >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(eventually([&] { return browseShows("VorneTaken", 1234); }, 15));

  StreamServerOptions options;
  StreamServer server([](StreamQuality) {}, [](StreamServer::Status) {}, options);
  server.start("VorneTaken", 0);
  ASSERT_TRUE(eventually([&] { return server.listeningPort() != 0; }, 5));
  const uint16_t port = server.listeningPort();
  EXPECT_TRUE(eventually([&] { return browseShows(escapeLabel("VorneTaken #2"), port); }, 15))
      << run("timeout -k 2 10 avahi-browse -rpt _vornemonitor._tcp 2>&1");
  server.stop();
  run("kill " + pid);
}
