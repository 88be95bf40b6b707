#include "app/ProcessEntry.h"

#include <cstdio>

#include "app/HeadlessHost.h"
#include "app/tray/HostModelTrayModel.h"
#include "display/VirtualDisplayHelper.h"
#include "platform/Diagnostics.h"

#ifndef VORNE_VERSION
#define VORNE_VERSION "开发版"
#endif

namespace vorne {

ProcessRole selectProcessRole(const std::vector<std::string>& arguments) {
  if (arguments.size() >= 2 && arguments[1] == "--virtual-display-helper")
    return ProcessRole::virtualDisplayHelper;
  return ProcessRole::host;
}

namespace {

// What an ending host may wait for the readers of its output lines.
constexpr double kOutputFlushLimit = 1.0;

int runHost(int argc, char** argv, const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == "--help" || arguments[i] == "-h") {
      std::fputs(usageText().c_str(), stdout);
      return 0;
    }
    if (arguments[i] == "--version") {
      std::printf("vorne-monitor %s\n", VORNE_VERSION);
      return 0;
    }
  }
  if (!isHeadlessCommandLine(arguments)) return runTrayApplication(argc, argv);
  std::string error;
  auto options = parseHeadlessOptions(arguments, &error);
  if (!options) {
    std::fprintf(stderr, "vorne-monitor: %s\n%s", error.c_str(), usageText().c_str());
    return 2;
  }
  return runHeadlessHost(*options);
}

}  // namespace

int runProcess(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  switch (selectProcessRole(arguments)) {
    case ProcessRole::virtualDisplayHelper:
      return runVirtualDisplayHelper();
    case ProcessRole::host: {
      const int code = runHost(argc, argv, arguments);
      flushOutput(kOutputFlushLimit);
      return code;
    }
  }
  return 2;
}

}  // namespace vorne
