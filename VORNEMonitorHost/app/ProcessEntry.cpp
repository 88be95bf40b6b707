#include "app/ProcessEntry.h"

#include <cstdio>

namespace vorne {

ProcessRole selectProcessRole(const std::vector<std::string>& arguments) {
  if (arguments.size() >= 2 && arguments[1] == "--virtual-display-helper")
    return ProcessRole::virtualDisplayHelper;
  return ProcessRole::host;
}

int runProcess(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  switch (selectProcessRole(arguments)) {
    case ProcessRole::virtualDisplayHelper:
      std::fprintf(stderr, "vorne-monitor: the virtual display helper is not built yet\n");
      return 1;
    case ProcessRole::host:
      std::fprintf(stderr, "vorne-monitor: the host is not built yet\n");
      return 2;
  }
  return 2;
}

}  // namespace vorne
