/*
 * Runs two parsers over tables of inputs, one for command-line arguments and one for lines of
 * standard input. In both loops a wrong outcome stops the test at that row, while a wrong detail
 * is recorded and the remaining rows still run.
 */
#include <gtest/gtest.h>

#include "app/HeadlessHost.h"

using namespace vorne;

TEST(HeadlessOptions, CommandLines) {
  struct Case {
    std::vector<std::string> arguments;
    bool valid;
    HeadlessOptions::Source source;
    uint16_t port;
    std::string windowText;
  };
  using S = HeadlessOptions::Source;
  // Rows without --port expect 54580, while an explicit 0 is accepted and kept. 65536 is one more
  // than a uint16_t holds, so it must be refused rather than wrap to 0. In refused rows the last
  // three columns are not compared.
  const Case cases[] = {
      {{"m", "--headless"}, true, S::model, 54580, ""},
      {{"m", "--headless", "--port", "0", "--name", "Desk"}, true, S::model, 0, ""},
      {{"m", "--headless", "--test-pattern", "--port", "6000"}, true, S::testPattern, 6000, ""},
      {{"m", "--headless", "--window", "0x3a00007"}, true, S::window, 54580, "0x3a00007"},
      {{"m", "--headless", "--window", "123"}, true, S::window, 54580, "123"},
      {{"m", "--headless", "--window", "0"}, false, S::model, 0, ""},
      {{"m", "--headless", "--window"}, false, S::model, 0, ""},
      {{"m", "--headless", "--test-pattern", "--window", "5"}, false, S::model, 0, ""},
      {{"m", "--headless", "--port", "65536"}, false, S::model, 0, ""},
      {{"m", "--headless", "--port", "-1"}, false, S::model, 0, ""},
      {{"m", "--headless", "--name", ""}, false, S::model, 0, ""},
      {{"m", "--headless", "--verbose"}, false, S::model, 0, ""},
  };
  for (const Case& c : cases) {
    std::string joined;
    // Brackets keep argument boundaries visible in a failure message: an empty name shows as [].
    for (const auto& a : c.arguments) joined += "[" + a + "]";
    std::string error;
    auto options = parseHeadlessOptions(c.arguments, &error);
    ASSERT_EQ(options.has_value(), c.valid) << joined << " " << error;
    if (!options) {
      EXPECT_FALSE(error.empty()) << joined;
      continue;
    }
    EXPECT_EQ(options->source, c.source) << joined;
    EXPECT_EQ(options->port, c.port) << joined;
    EXPECT_EQ(options->windowText, c.windowText) << joined;
  }
  std::string error;
  parseHeadlessOptions({"m", "--headless", "--bogus"}, &error);
  EXPECT_EQ(error, "unknown argument: --bogus");
}

TEST(HeadlessOptions, StandardInputCommands) {
  struct Case {
    std::string line;
    int kind;  // index in HostCommand's variant: select, quit, empty, invalid
    std::string value;
  };
  // Surrounding blanks and a trailing carriage return must not reach the value: "select
  // finalCut\r" yields "finalCut". A blank line is kind 2, not an error.
  const Case cases[] = {
      {"select jianying", 0, "jianying"},
      {"select finalCut\r", 0, "finalCut"},
      {"  select   resolve  ", 0, "resolve"},
      {"select Premiere", 3, ""},
      {"select", 3, ""},
      {"selectresolve", 3, ""},
      {"quit", 1, ""},
      {" quit ", 1, ""},
      {"", 2, ""},
      {"   ", 2, ""},
      {"exit", 3, ""},
  };
  for (const Case& c : cases) {
    const HostCommand command = parseHostCommand(c.line);
    ASSERT_EQ(int(command.value.index()), c.kind) << "[" << c.line << "]";
    // Null for the other kinds, so the value column counts only in select rows.
    if (auto* select = std::get_if<HostCommand::Select>(&command.value)) {
      EXPECT_EQ(select->rawValue, c.value);
    }
    if (auto* invalid = std::get_if<HostCommand::Invalid>(&command.value)) {
      EXPECT_EQ(invalid->error.find('\n'), std::string::npos) << "one line";
    }
  }
}
