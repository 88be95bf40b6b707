// The tray application's own command line. Everything it does not know is left to Qt
// (-display, -platform and the like) and otherwise ignored: any other command line starts
// the application.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorne {

enum class TrayCommand { run, help, version };

// `arguments` include the program path at index 0.
TrayCommand trayCommand(const std::vector<std::string>& arguments);

std::string trayUsage(std::string_view program);

}  // namespace vorne
