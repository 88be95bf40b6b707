// What a program prints, and the monitors `xrandr --listmonitors` lists: tests ask the X
// server (or Xwayland) from outside, as a user would.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ChildProcess.h"

namespace vorne::testing {

// The program's whole standard output ("" when it cannot start). `environment` entries
// ("NAME=value") are added to the test's own.
inline std::string programOutput(const std::string& executable,
                                 const std::vector<std::string>& arguments,
                                 const std::vector<std::string>& environment = {}) {
  ChildProcessOptions options;
  options.executable = executable;
  options.arguments = arguments;
  options.extraEnvironment = environment;
  options.standardOutput = ChildProcessOptions::Stream::pipe;
  auto child = ChildProcess::spawn(options);
  if (!child) return {};
  std::string text;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(child->standardOutput(), chunk, sizeof chunk)) > 0)
    text.append(chunk, std::size_t(n));
  child->wait();
  return text;
}

struct ListedMonitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
};

// " 1: VORNE Clean Feed 1920/531x1080/299+1280+0  XWAYLAND1": the name sits between the
// flags and the geometry, and may hold spaces. `display` empty: $DISPLAY.
inline std::vector<ListedMonitor> listedMonitors(const std::string& display,
                                                 const std::vector<std::string>& environment = {}) {
  std::vector<std::string> arguments;
  if (!display.empty()) arguments = {"-display", display};
  arguments.push_back("--listmonitors");
  std::vector<ListedMonitor> monitors;
  std::istringstream lines(programOutput("/usr/bin/xrandr", arguments, environment));
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos || line.rfind("Monitors:", 0) == 0) continue;
    const auto begin = line.find_first_not_of("+*", colon + 2);
    // The geometry is the first later field that reads as W/MMxH/MM+X+Y.
    for (auto space = line.find(' ', begin); space != std::string::npos;
         space = line.find(' ', space + 1)) {
      ListedMonitor m;
      int mmw, mmh;
      if (std::sscanf(line.c_str() + space + 1, "%d/%dx%d/%d+%d+%d", &m.width, &mmw, &m.height,
                      &mmh, &m.x, &m.y) == 6) {
        m.name = line.substr(begin, space - begin);
        monitors.push_back(m);
        break;
      }
    }
  }
  return monitors;
}

}  // namespace vorne::testing
