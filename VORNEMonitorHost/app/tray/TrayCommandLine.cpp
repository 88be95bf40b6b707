/*
 * Splits a command line between Qt and the program, and turns the program's share into
 * TrayOptions. parseTrayOptions sorts the arguments, has parseCommandLine read the program's own
 * against kTable, and stores each result through applyTrayOption; the help text comes from the
 * same table. trayCommand is a separate, lighter scan that finds only help and version and reports
 * no errors.
 */
#include "app/tray/TrayCommandLine.h"

#include <algorithm>
#include <array>

namespace vorne {
namespace {

// Qt's documented options, with one dash (Qt also takes two), and whether a value follows.
struct ToolkitOption {
  std::string_view name;
  bool takesValue;
};
constexpr ToolkitOption kToolkitOptions[] = {
    {"display", true},       {"platform", true},     {"platformpluginpath", true},
    {"platformtheme", true}, {"plugin", true},       {"qwindowgeometry", true},
    {"qwindowicon", true},   {"qwindowtitle", true}, {"session", true},
    {"style", true},         {"stylesheet", true},   {"geometry", true},
    {"reverse", false},      {"widgetcount", false}, {"nograb", false},
    {"dograb", false},       {"sync", false},
};

// Compares the whole argument after one or two dashes, so "-style" and "--style" match, while
// "--style=x" does not and stays with the program's own arguments. Null means the argument is not
// Qt's.
const ToolkitOption* toolkitOption(std::string_view argument) {
  if (argument.starts_with("--"))
    argument.remove_prefix(2);
  else if (argument.starts_with("-"))
    argument.remove_prefix(1);
  else
    return nullptr;
  for (const auto& option : kToolkitOptions)
    if (option.name == argument) return &option;
  return nullptr;
}

// A row added here also needs a branch in applyTrayOption, which otherwise refuses the name as
// unknown, and a larger array size.
const std::array<CommandLineOption, 6> kTable = {{
    {"port", 0, "N", "the TCP port for the tablet, 0 for any free port (default 54580)"},
    {"name", 0, "NAME", "the name the host advertises by mDNS\n(default: the computer's name)"},
    {"web-port", 0, "N", "port of the browser viewer (HTTPS), 0 turns it off (default 54581)"},
    {"pacing", 0, "tick|content",
     "tick: a picture every 1/30 s; content: each new picture\n"
     "as soon as it is drawn (default tick)"},
    {"help", 'h', "", "print this help and exit"},
    {"version", 0, "", "print the version and exit"},
}};

}  // namespace

// The first match wins, and nothing after "--" counts. Index 0 is the program's name.
TrayCommand trayCommand(const std::vector<std::string>& arguments) {
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--") break;
    if (argument == "--help" || argument == "-h") return TrayCommand::help;
    if (argument == "--version") return TrayCommand::version;
  }
  return TrayCommand::run;
}

std::span<const CommandLineOption> trayOptionTable() { return kTable; }

bool applyTrayOption(const GivenOption& given, TrayOptions* options, std::string* error) {
  auto fail = [error](std::string why) {
    if (error) *error = std::move(why);
    return false;
  };
  // A missing value reads as empty, which name and pacing refuse.
  const std::string value = given.value.value_or("");
  if (given.name == "port" || given.name == "web-port") {
    // The upper bound keeps the casts to uint16_t below from losing digits.
    const auto port = parseDecimalInteger(value, 0, 65535);
    if (!port) return fail("--" + given.name + " needs a decimal number from 0 to 65535");
    if (given.name == "port")
      options->port = static_cast<uint16_t>(*port);
    else
      options->webPort = static_cast<uint16_t>(*port);
  } else if (given.name == "name") {
    if (value.empty()) return fail("--name needs a text");
    options->name = value;
  } else if (given.name == "pacing") {
    if (value == "tick")
      options->pacing = TrayOptions::Pacing::tick;
    else if (value == "content")
      options->pacing = TrayOptions::Pacing::content;
    else
      return fail("--pacing takes tick or content");
  } else if (given.name == "help") {
    // Whichever of help and version comes first stays: "--version --help" gives version.
    if (options->command == TrayCommand::run) options->command = TrayCommand::help;
  } else if (given.name == "version") {
    if (options->command == TrayCommand::run) options->command = TrayCommand::version;
  } else {
    return fail("unknown option --" + given.name);
  }
  return true;
}

// The program's name goes into both lists. For vorne-monitor -style fusion --port 5000,
// toolkitArguments becomes vorne-monitor -style fusion, and own becomes vorne-monitor --port 5000.
// On failure the result is empty, and error, which may be null, gets the reason where this code
// finds it.
std::optional<TrayOptions> parseTrayOptions(const std::vector<std::string>& arguments,
                                            std::string* error) {
  TrayOptions options;
  std::vector<std::string> own;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const ToolkitOption* toolkit = i > 0 ? toolkitOption(arguments[i]) : nullptr;
    if (i == 0) options.toolkitArguments.push_back(arguments[i]);
    if (!toolkit) {
      own.push_back(arguments[i]);
      // The rest is copied unsorted, so a "-style" after "--" is not taken for Qt's.
      if (arguments[i] == "--") {
        own.insert(own.end(), arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                   arguments.end());
        break;
      }
      continue;
    }
    options.toolkitArguments.push_back(arguments[i]);
    if (toolkit->takesValue) {
      if (i + 1 >= arguments.size()) {
        if (error) *error = arguments[i] + " needs a value";
        return std::nullopt;
      }
      // Stepping over the value here keeps it from being sorted as an option itself, even when it
      // starts with a dash.
      options.toolkitArguments.push_back(arguments[++i]);
    }
  }
  const auto parsed = parseCommandLine(kTable, own, error);
  if (!parsed) return std::nullopt;
  // Options apply in the order parsed, so a later port replaces an earlier one; the first bad
  // value drops them all.
  for (const auto& given : parsed->options)
    if (!applyTrayOption(given, &options, error)) return std::nullopt;
  return options;
}

std::string trayUsage(std::string_view program) {
  const std::string name(program.empty() ? "vorne-monitor" : program);
  return "Usage: " + name + " [OPTION]... [QT-OPTION]...\n" +
         "The tray application: its panel opens from the status icon.\n\nOptions:\n" +
         formatOptionHelp(kTable);
}

}  // namespace vorne
