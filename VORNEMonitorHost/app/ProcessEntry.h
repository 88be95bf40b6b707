// The process entry: one executable, two roles.
#pragma once

#include <string>
#include <vector>

namespace vorne {

enum class ProcessRole { host, virtualDisplayHelper };

// Argument 1 (after the program name) equal to "--virtual-display-helper" selects the
// helper; every other command line, the host.
ProcessRole selectProcessRole(const std::vector<std::string>& arguments);

int runProcess(int argc, char** argv);

}  // namespace vorne
