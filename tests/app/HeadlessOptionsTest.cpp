/*
 * Table-driven checks of the parsers that turn program arguments and standard-input bytes into
 * options and commands, called directly with no host process started. Argument vectors go through
 * the headless and tray parsers, which return an empty optional and an error text when they
 * refuse. Standard input takes two steps, tested apart: a splitter that keeps state between chunks
 * cuts bytes into lines, then a line is parsed into one command. The last test runs the same rows
 * through both argument parsers, so a change to one that the other lacks fails here.
 */
#include <gtest/gtest.h>

#include "app/HeadlessHost.h"
#include "app/tray/TrayCommandLine.h"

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
  // 54580 is the port when --port is not given, and 0 is accepted as a port but refused as a
  // window. In the refused rows the source, port and text are only fillers: the loop leaves them
  // before comparing.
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
    for (const auto& a : c.arguments) joined += "[" + a + "]";
    std::string error;
    auto options = parseHeadlessOptions(c.arguments, &error);
    // An assertion, because the optional is dereferenced below; a wrong verdict ends the test at
    // that row.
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
  EXPECT_EQ(error, "unknown option --bogus");
}

TEST(HeadlessOptions, StandardInputCommands) {
  struct Case {
    std::string line;
    // Reordering the variant's alternatives shifts these numbers.
    int kind;  // index in HostCommand's variant: select, quit, empty, invalid
    std::string value;
  };
  // Spaces around the words and a trailing carriage return are dropped, but "selectresolve" shows
  // that a space must follow the verb. A blank line is a kind of its own, not an error.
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
    if (auto* select = std::get_if<HostCommand::Select>(&command.value)) {
      EXPECT_EQ(select->rawValue, c.value);
    }
    if (auto* invalid = std::get_if<HostCommand::Invalid>(&command.value)) {
      EXPECT_EQ(invalid->error.find('\n'), std::string::npos) << "one line";
    }
  }
}

TEST(HeadlessOptions, StandardInputIsCutIntoLinesAndOverlongLinesAreDroppedWhole) {
  // Taken from the splitter, so the rows on either side of the limit move with it: max bytes pass,
  // max + 1 do not.
  const std::size_t max = CommandLineSplitter::maximumLine;
  const std::string longest(max, 'A');
  const std::string tooLong(max + 1, 'A');
  struct Case {
    const char* what;
    std::vector<std::string> chunks;  // as read(2) hands them over
    std::vector<std::string> pieces;  // "!" for an overlong line
  };
  // In "overlong across chunks" the first chunk already exceeds the limit, the second adds three
  // times as much, and "B" still belongs to the same line. Its line feed ends the dropping, which
  // leaves one "!" and then "next".
  const Case cases[] = {
      {"lines across chunks", {"sel", "ect jian", "ying\nqu", "it\n"}, {"select jianying", "quit"}},
      {"no line feed yet", {"quit"}, {}},
      {"empty lines", {"\n\n"}, {"", ""}},
      {"the longest line", {longest + "\n"}, {longest}},
      // Its tail is no new line: "quit" after 8192 bytes does not quit.
      {"overlong, then its tail", {std::string(2 * max, 'A') + "quit\n", "quit\n"}, {"!", "quit"}},
      {"overlong across chunks", {tooLong, std::string(3 * max, 'A'), "B\nnext\n"}, {"!", "next"}},
      {"overlong by one byte", {tooLong + "\n"}, {"!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh for each row, since an unfinished line such as "quit" without a line feed would run
    // into the next row.
    CommandLineSplitter splitter;
    std::vector<std::string> got;
    for (const auto& chunk : c.chunks)
      for (auto& piece : splitter.feed(chunk)) got.push_back(piece.overlong ? "!" : piece.line);
    EXPECT_EQ(got, c.pieces);
  }

  // A mebibyte on one line, fed as standard input comes: one report.
  CommandLineSplitter splitter;
  int reports = 0;
  const std::string chunk(4096, 'A');
  // 256 chunks of 4096 bytes make 1048576. The report has to come during these feeds: the line
  // feed sent afterwards may yield only "quit", not a second piece for the long line.
  for (int i = 0; i < 256; ++i)
    for (auto& piece : splitter.feed(chunk)) reports += piece.overlong;
  auto last = splitter.feed("\nquit\n");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].line, "quit");
  EXPECT_EQ(reports, 1);
}

TEST(HeadlessOptions, TheTrayAndTheHeadlessHostShareTheirOptionsAndNumberRule) {
  struct Case {
    std::vector<std::string> arguments;
    std::string error;  // empty: accepted
    // Empty when --port is absent: the tray leaves the choice open, where the headless parser
    // fills in 54580.
    std::optional<uint16_t> port;
    uint16_t webPort = 54581;
    bool contentPacing = false;
    std::vector<std::string> toolkit = {"m"};  // what Qt is handed
  };
  // Values may follow as the next argument or after "=". Numbers are plain decimal digits, so
  // "5.4581e4" is refused although it equals 54581.
  const Case cases[] = {
      {{"m"}, ""},
      {{"m", "--port", "5000", "--name", "Desk"}, "", 5000},
      {{"m", "--port=5000", "--web-port=0", "--pacing=content"}, "", 5000, 0, true},
      {{"m", "-platform", "xcb", "--port", "6000", "--display", ":3"},
       "",
       6000,
       54581,
       false,
       {"m", "-platform", "xcb", "--display", ":3"}},
      {{"m", "-reverse"}, "", {}, 54581, false, {"m", "-reverse"}},
      {{"m", "--port", "5000", "--bogus"}, "unknown option --bogus"},
      {{"m", "--port", "0x10"}, "--port needs a decimal number from 0 to 65535"},
      {{"m", "--port", "5.4581e4"}, "--port needs a decimal number from 0 to 65535"},
      {{"m", "--web-port", "70000"}, "--web-port needs a decimal number from 0 to 65535"},
      {{"m", "--pacing", "fast"}, "--pacing takes tick or content"},
      {{"m", "--name", ""}, "--name needs a text"},
      {{"m", "-platform"}, "-platform needs a value"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.arguments) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    std::string error;
    const auto tray = parseTrayOptions(c.arguments, &error);
    EXPECT_EQ(error, c.error);
    ASSERT_EQ(tray.has_value(), c.error.empty());
    if (tray) {
      EXPECT_EQ(tray->port, c.port);
      EXPECT_EQ(tray->webPort, c.webPort);
      EXPECT_EQ(tray->pacing == TrayOptions::Pacing::content, c.contentPacing);
      EXPECT_EQ(tray->toolkitArguments, c.toolkit);
    }
    // The same options mean the same with --headless, except that Qt's are not taken.
    if (c.toolkit.size() > 1 || c.arguments.back() == "-platform") continue;
    // The flag goes in after the program name: {"m", "--port", "5000"} becomes {"m", "--headless",
    // "--port", "5000"}.
    std::vector<std::string> headless = c.arguments;
    headless.insert(headless.begin() + 1, "--headless");
    // Without this the tray's message would still be there, and a headless parser that set none
    // would pass the comparison.
    error.clear();
    const auto options = parseHeadlessOptions(headless, &error);
    EXPECT_EQ(error, c.error);
    ASSERT_EQ(options.has_value(), c.error.empty());
    if (options) {
      EXPECT_EQ(options->port, c.port.value_or(54580));
      EXPECT_EQ(options->webPort, c.webPort);
      EXPECT_EQ(options->pacing == HeadlessOptions::Pacing::content, c.contentPacing);
    }
  }
  std::string error;
  // Only the verdicts count here. "-platform xcb", good for the tray, is refused, a fractional
  // frame count is too, and "--headless" after "--" does not select the headless mode.
  EXPECT_FALSE(parseHeadlessOptions({"m", "--headless", "-platform", "xcb"}, &error));
  EXPECT_FALSE(parseHeadlessOptions({"m", "--headless", "--frames", "1.5"}, &error));
  EXPECT_FALSE(isHeadlessCommandLine({"m", "--", "--headless"}));
}
