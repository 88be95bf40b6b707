// The host without a tray. Without a source flag it runs the host model: it notices the
// running editor, finds and captures its picture and streams it to one client. With a
// direct source it streams that source alone, for testing a connection without an editor.
//
//   vorne-monitor --headless                       the host model
//   vorne-monitor --headless --test-pattern        the built-in test pattern
//   vorne-monitor --headless --window ID           one X11 window (decimal or 0x hex id)
//   [--port N] [--name NAME]                       listening port, advertised name
//   [--web-port N] [--pacing tick|content]         browser viewer's port, encode pacing
//   [--fuscript PATH]                              Resolve's scripting tool (model host)
// usageText() says all of it; the manual page is made from it.
//
// The model host writes each change of its status as "status: TEXT" and of its source
// message as "message: TEXT" ("message: -" when cleared) on standard error, and reads
// commands from standard input, one a line: "select RAWVALUE" picks an editor, "quit"
// ends. End of input only stops the reading of commands. SIGINT, SIGTERM and "quit" shut
// down in order; a second SIGINT ends at once, and a shutdown that takes longer than its
// deadline ends the process regardless. Exit status 0 after an orderly stop, 1 when a
// direct source cannot be captured, the server fails on a direct source or the shutdown
// ran out of time, 2 for bad arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/CommandLine.h"
#include "transport/Wire.h"

namespace vorne {

struct HeadlessOptions {
  enum class Source { model, testPattern, window };
  Source source = Source::model;
  uint32_t windowID = 0;
  std::string windowText;  // the id as the user typed it, for messages
  uint16_t port = Wire::port;
  std::optional<std::string> name;  // default: the computer's name
  double shutdownDeadline = 10.0;   // seconds
  // Resolve's scripting tool, where it is not in Resolve's default place (absolute path).
  std::optional<std::string> fuscriptPath;
  uint16_t webPort = 54581;  // the browser viewer (HTTPS); 0: off
  enum class Pacing { tick, content };
  Pacing pacing = Pacing::tick;  // tick: a picture every 1/30 s; content: as each is drawn
};

// True when --headless stands before any "--".
bool isHeadlessCommandLine(const std::vector<std::string>& arguments);
// The whole executable's options, tray and headless, read without their values' rules:
// nothing, with `error` set, for an unknown option.
std::optional<ParsedCommandLine> parseProgramCommandLine(const std::vector<std::string>& arguments,
                                                         std::string* error);
// The options that only --headless takes.
std::span<const CommandLineOption> headlessOnlyOptionTable();
// Nothing, with `error` set, for a command line it does not understand.
std::optional<HeadlessOptions> parseHeadlessOptions(const std::vector<std::string>& arguments,
                                                    std::string* error);

// The usage of the whole executable.
std::string usageText();

// One line of standard input for the model host.
struct HostCommand {
  struct Select {
    std::string rawValue;
  };
  struct Quit {};
  struct Empty {};
  struct Invalid {
    std::string error;  // one line, for the user
  };
  std::variant<Select, Quit, Empty, Invalid> value;
};
HostCommand parseHostCommand(const std::string& line);

// Cuts standard input into command lines. A line longer than maximumLine bytes is no
// command: it is reported once, as soon as it is that long, and everything up to its line
// feed is discarded, so that nothing in its tail is taken for a command.
class CommandLineSplitter {
 public:
  static constexpr std::size_t maximumLine = 4096;
  struct Piece {
    std::string line;  // without its line feed; empty for an overlong line
    bool overlong = false;
  };
  std::vector<Piece> feed(std::string_view bytes);

 private:
  std::string pending_;
  bool discarding_ = false;
};

int runHeadlessHost(const HeadlessOptions& options);

}  // namespace vorne
