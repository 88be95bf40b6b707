#include <gtest/gtest.h>

#include "platform/ChildProcess.h"

using namespace vorne;

TEST(ChildProcess, RefusesAMissingExecutable) {
  std::string error;
  ChildProcessOptions options;
  options.executable = "/nonexistent/vorne-test-binary";
  EXPECT_EQ(ChildProcess::spawn(options, &error), nullptr);
  EXPECT_FALSE(error.empty());
}
