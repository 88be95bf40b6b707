// The demo Jianying player on a test X server, driven through its standard input the way a
// user drives the real one: resize, hide, close and re-open. Reusable by any test that
// needs a player that changes under the host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/DemoEditorProcess.h"

namespace vorne::testing {

class DemoPlayerDriver {
 public:
  // The player's placement as printed: window id, picture rectangle, window size.
  using Placement = DemoPictureLine;

  // `executable` is vorne-demo-editor; `arguments` follow the mode "jianying".
  static std::unique_ptr<DemoPlayerDriver> start(const std::string& executable,
                                                 const std::string& display,
                                                 std::vector<std::string> arguments = {}) {
    DemoEditorProcess::Options options;
    options.executable = executable;
    options.arguments = {"jianying", "--display", display};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    options.input = true;
    auto driver = std::unique_ptr<DemoPlayerDriver>(new DemoPlayerDriver(options));
    if (!driver->process_.started()) {
      ADD_FAILURE() << driver->process_.error();
      return nullptr;
    }
    return driver;
  }

  int32_t pid() const { return process_.pid(); }
  bool send(const std::string& command) { return process_.send(command); }

  // The next output line that starts with `prefix`, within `seconds`.
  std::optional<std::string> nextLine(const std::string& prefix, double seconds = 5) {
    return process_.nextLineStartingWith(prefix, seconds);
  }
  std::optional<Placement> nextPlacement(double seconds = 5) {
    const auto line = nextLine("picture ", seconds);
    return line ? parseDemoPictureLine(*line) : std::nullopt;
  }

 private:
  explicit DemoPlayerDriver(const DemoEditorProcess::Options& options) : process_(options) {}
  DemoEditorProcess process_;
};

}  // namespace vorne::testing
