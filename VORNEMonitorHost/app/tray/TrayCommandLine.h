// The tray application's command line: its own options, and Qt's (-display, -platform and
// the like), which are handed on to Qt untouched. Anything else is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CommandLine.h"

namespace vorne {

enum class TrayCommand { run, help, version };

// `arguments` include the program path at index 0. Only --help and --version count here;
// parseTrayOptions reads the rest.
TrayCommand trayCommand(const std::vector<std::string>& arguments);

// The tray's options, shared with --headless where they mean the same.
std::span<const CommandLineOption> trayOptionTable();

struct TrayOptions {
  TrayCommand command = TrayCommand::run;
  std::optional<uint16_t> port;     // empty: the wire's default port
  std::optional<std::string> name;  // empty: the computer's name
  uint16_t webPort = 54581;         // 0: no browser viewer
  enum class Pacing { tick, content };
  Pacing pacing = Pacing::tick;
  // The program path and Qt's own arguments, in their order, for QApplication.
  std::vector<std::string> toolkitArguments;
};

// Nothing, with `error` set to one line, for a command line the tray cannot run.
std::optional<TrayOptions> parseTrayOptions(const std::vector<std::string>& arguments,
                                            std::string* error);

// Reads one option of the tray's table into `options`; false with `error` set for a bad
// value. The headless host reads the options it shares with the tray through this too.
bool applyTrayOption(const GivenOption& given, TrayOptions* options, std::string* error);

std::string trayUsage(std::string_view program);

}  // namespace vorne
