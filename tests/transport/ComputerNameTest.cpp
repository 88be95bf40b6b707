/*
 * Checks how the computer's display name is chosen from machine-info text and a host name, and how
 * a name is shortened by characters.
 */
#include <gtest/gtest.h>

#include "transport/ComputerName.h"
#include "transport/StreamServer.h"

using namespace vorne;

TEST(ComputerName, PrettyHostnameThenHostNameThenDefault) {
  struct Case {
    std::string machineInfo;
    std::string hostName;
    std::string expected;
  };
  // Double, single and missing quotes give the bare name. An empty PRETTY_HOSTNAME counts as
  // absent, and the fixed name appears once both inputs are empty.
  const std::vector<Case> cases = {
      {"PRETTY_HOSTNAME=\"Anna's Workstation\"\nCHASSIS=desktop\n", "anna-ws",
       "Anna's Workstation"},
      {"CHASSIS=desktop\nPRETTY_HOSTNAME='剪辑机 2'\n", "edit2", "剪辑机 2"},
      {"PRETTY_HOSTNAME=Plain\n", "h", "Plain"},
      {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\n", "h", "Say \"hi\""},
      {"PRETTY_HOSTNAME=\n", "edit-bay", "edit-bay"},
      {"", "edit-bay", "edit-bay"},
      {"", "", "VORNE Mac"},
  };
  for (const auto& c : cases) EXPECT_EQ(computerNameFrom(c.machineInfo, c.hostName), c.expected);
  EXPECT_FALSE(localComputerName().empty());
}

TEST(DeviceName, CutToFortyEightCharacters) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(prefixCharacters(sixty, 48), std::string(48, 'a'));
  // This character is three bytes in UTF-8, so 48 of them are 144 bytes.
  std::string chinese;
  for (int i = 0; i < 50; ++i) chinese += "屏";
  std::string expected;
  for (int i = 0; i < 48; ++i) expected += "屏";
  EXPECT_EQ(prefixCharacters(chinese, 48), expected);
  EXPECT_EQ(prefixCharacters("iPad", 48), "iPad");
}
