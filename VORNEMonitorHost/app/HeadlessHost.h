// The host without a tray: streams one source to one client, for machines without a
// desktop panel and for testing a connection without an editor.
//
//   vorne-monitor --headless --test-pattern        the built-in test pattern
//   vorne-monitor --headless --window ID           one X11 window (decimal or 0x hex id)
//   [--port N] [--name NAME]                       listening port, advertised name
//
// Runs until SIGINT or SIGTERM; exits 0 after an orderly stop, 1 when the source cannot be
// captured or the server fails, 2 for bad arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorne {

struct HeadlessOptions {
  enum class Source { testPattern, window };
  Source source = Source::testPattern;
  uint32_t windowID = 0;
  uint16_t port = 54580;
  std::optional<std::string> name;  // default: the computer's name
};

bool isHeadlessCommandLine(const std::vector<std::string>& arguments);
// Nothing, with `error` set, for a command line it does not understand.
std::optional<HeadlessOptions> parseHeadlessOptions(const std::vector<std::string>& arguments,
                                                    std::string* error);

int runHeadlessHost(const HeadlessOptions& options);

}  // namespace vorne
