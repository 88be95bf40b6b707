/*
 * Runs selectProcessRole over a table of argument lists: the helper role needs the exact flag
 * right after the program path, whatever follows it, and the other lists, even an empty one, give
 * the host role.
 */
#include <gtest/gtest.h>

#include "app/ProcessEntry.h"

using namespace vorne;

TEST(ProcessEntry, OnlyTheFirstArgumentSelectsTheHelper) {
  struct Case {
    std::vector<std::string> arguments;
    ProcessRole role;
  };
  const std::string helper = "--virtual-display-helper";
  const Case cases[] = {
      {{"vorne-monitor", helper}, ProcessRole::virtualDisplayHelper},
      {{"vorne-monitor", helper, "extra"}, ProcessRole::virtualDisplayHelper},
      {{"vorne-monitor"}, ProcessRole::host},
      {{}, ProcessRole::host},
      {{helper}, ProcessRole::host},  // the program path itself is not an argument
      {{"vorne-monitor", "--other", helper}, ProcessRole::host},
      {{"vorne-monitor", "--virtual-display-helper=1"}, ProcessRole::host},
      {{"vorne-monitor", "--Virtual-Display-Helper"}, ProcessRole::host},
      {{"vorne-monitor", ""}, ProcessRole::host},
  };
  for (const Case& c : cases) {
    // Brackets keep empty arguments visible in a failure message: the list with "" prints as
    // "[vorne-monitor][]".
    std::string joined;
    for (const auto& a : c.arguments) joined += "[" + a + "]";
    EXPECT_EQ(selectProcessRole(c.arguments), c.role) << joined;
  }
}
