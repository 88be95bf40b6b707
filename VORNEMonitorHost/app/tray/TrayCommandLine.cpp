/*
 * Scans the arguments for the few options the tray program answers itself and builds its usage
 * text; the first match wins, so "--version --help" prints the version.
 */
#include "app/tray/TrayCommandLine.h"

namespace vorne {

TrayCommand trayCommand(const std::vector<std::string>& arguments) {
  // Starts at 1 to pass over the program path; an empty list falls through to run.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Arguments after "--" are not examined, so "-- --help" starts the application.
    if (argument == "--") break;
    if (argument == "--help" || argument == "-h") return TrayCommand::help;
    if (argument == "--version") return TrayCommand::version;
  }
  return TrayCommand::run;
}

std::string trayUsage(std::string_view program) {
  // An empty name falls back to the default program name.
  const std::string name(program.empty() ? "vorne-monitor" : program);
  return "usage: " + name +
         "                  the tray application (the panel opens from the status icon)\n"
         "       " +
         name +
         " --headless ...     the host without a tray, see vorne-monitor(1)\n"
         "       " +
         name +
         " --help | --version\n"
         "\n"
         "Shows the picture of a running video editor on a tablet on the local network.\n"
         "Qt's own options (-display, -platform, ...) are accepted. SIGINT and SIGTERM end\n"
         "the program after an orderly shutdown.\n";
}

}  // namespace vorne
