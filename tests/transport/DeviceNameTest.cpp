/*
 * Checks that prefixCharacters counts characters, not bytes: 50 three-byte characters are cut to
 * 48, or 144 bytes, and a shorter name stays whole.
 */
#include <gtest/gtest.h>

#include "transport/StreamServer.h"

using namespace vorne;

TEST(DeviceName, CutToFortyEightCharacters) {
  const std::string sixty(60, 'a');
  EXPECT_EQ(prefixCharacters(sixty, 48), std::string(48, 'a'));
  std::string chinese;
  for (int i = 0; i < 50; ++i) chinese += "屏";
  std::string expected;
  for (int i = 0; i < 48; ++i) expected += "屏";
  EXPECT_EQ(prefixCharacters(chinese, 48), expected);
  EXPECT_EQ(prefixCharacters("iPad", 48), "iPad");
}
