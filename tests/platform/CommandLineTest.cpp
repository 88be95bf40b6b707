/*
 * Drives the command line parser, the number readers and the help formatter with tables of texts
 * and compares the results with literal expectations. The parser cases share one option table, and
 * a parse is flattened to a list of strings so that options, values, operands and refusals are
 * compared in one step. A refusal is an empty result, which for the parser comes with an error
 * text. Separate checks cover a parse that follows a failed one, the range limits and the exact
 * layout of the help.
 */
#include <gtest/gtest.h>

#include "platform/CommandLine.h"

using namespace vorne;

namespace {

// The names overlap on purpose: --po fits port alone, while --n fits both name and no-window and
// is refused as ambiguous. A non-empty third field makes the option take a value, and it is the
// word quoted in "needs a value (N)".
const CommandLineOption kTable[] = {
    {"port", 0, "N", "a port"},     {"name", 0, "NAME", "a name"},
    {"no-window", 0, "", "a flag"}, {"window", 0, "", "another flag"},
    {"help", 'h', "", "help"},
};

// The brackets keep empty arguments visible in a failure trace: "p", "--name", "" becomes
// [p][--name][].
std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& a : arguments) text += "[" + a + "]";
  return text;
}

}  // namespace

TEST(CommandLine, ReadsOptionsTheGnuWayAndRefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<std::string> arguments;
    // Whether plain arguments are accepted: with false, "stray" is an error rather than an
    // operand.
    bool operands;
    // "name=value" or "name" per option in order, "@operand"; or "!error" when refused.
    std::vector<std::string> expected;
  };
  // The leading "p" stands for the program name and is not parsed, so a list with nothing else
  // gives no options even where operands are refused.
  const Case cases[] = {
      {{"p"}, false, {}},
      {{"p", "--port", "5000", "--name", "Desk"}, false, {"port=5000", "name=Desk"}},
      {{"p", "--port=5000", "--name=A=B"}, false, {"port=5000", "name=A=B"}},
      {{"p", "--name", ""}, false, {"name="}},
      {{"p", "--name", "--port"}, false, {"name=--port"}},  // a value may look like an option
      {{"p", "--window", "--no-window"}, false, {"window", "no-window"}},
      {{"p", "-h"}, false, {"help"}},
      {{"p", "--po", "1"}, false, {"port=1"}},  // an unambiguous abbreviation
      {{"p", "a", "--port", "1", "b"}, true, {"port=1", "@a", "@b"}},
      {{"p", "--", "--port"}, true, {"@--port"}},
      {{"p", "b", "--", "a"}, true, {"@b", "@a"}},
      // Refused, with the argument named.
      {{"p", "--port", "5000", "--bogus"}, false, {"!unknown option --bogus"}},
      {{"p", "--bogus=1"}, false, {"!unknown option --bogus"}},
      {{"p", "-x"}, false, {"!unknown option -x"}},
      {{"p", "--port"}, false, {"!--port needs a value (N)"}},
      {{"p", "--window=yes"}, false, {"!--window takes no value"}},
      {{"p", "--n", "x"}, false, {"!ambiguous option --n (--name, --no-window)"}},
      {{"p", "stray"}, false, {"!unexpected argument stray"}},
      {{"p", "-port", "1"}, false, {"!unknown option -p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.arguments));
    std::string error;
    const auto parsed = parseCommandLine(kTable, c.arguments, &error, c.operands);
    std::vector<std::string> got;
    if (!parsed) {
      got.push_back("!" + error);
    } else {
      // Options go in before operands, so "a --port 1 b" is expected as port=1, @a, @b. An empty
      // value still counts as a value and gives "name=", unlike a flag, which gives its bare name.
      for (const auto& given : parsed->options)
        got.push_back(given.value ? given.name + "=" + *given.value : given.name);
      for (const auto& operand : parsed->operands) got.push_back("@" + operand);
    }
    EXPECT_EQ(got, c.expected);
  }
  // A parse starts afresh after an earlier one, also one that failed halfway.
  std::string error;
  // The refusal comes at --bogus, ahead of --port 1. Had anything been carried over, the next
  // parse would show a second option or the value 1.
  ASSERT_FALSE(parseCommandLine(kTable, {"p", "--bogus", "--port", "1"}, &error));
  const auto again = parseCommandLine(kTable, {"p", "--port", "2"}, &error);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->options.size(), 1u);
  EXPECT_EQ(again->options[0].value, "2");
}

TEST(CommandLine, NumbersArePlainDecimalsWithinTheirRange) {
  struct Case {
    const char* text;
    std::optional<uint64_t> integer;  // 0 to 65535
    std::optional<double> seconds;    // 0 to 100
    std::optional<uint64_t> id;       // 1 to UINT32_MAX, or 0x hex
  };
  // Each text goes through three readers, and {} means refused. For example 65536 is one too many
  // for the integer and far above 100 seconds, yet a valid identifier.
  const Case cases[] = {
      {"0", 0, 0.0, {}},
      {"54580", 54580, {}, 54580},
      {"65535", 65535, {}, 65535},
      {"65536", {}, {}, 65536},
      {"007", 7, 7.0, 7},
      {"2.5", {}, 2.5, {}},
      {"0.25", {}, 0.25, {}},
      {"0x10", {}, {}, 16},
      {"0X3A00007", {}, {}, 0x3a00007},
      {"0x", {}, {}, {}},
      {"0x1g", {}, {}, {}},
      {"5.4581e4", {}, {}, {}},
      {"1e3", {}, {}, {}},
      {"1.5", {}, 1.5, {}},
      {"-1", {}, {}, {}},
      {"+1", {}, {}, {}},
      {" 1", {}, {}, {}},
      {"1 ", {}, {}, {}},
      {"", {}, {}, {}},
      {".5", {}, {}, {}},
      {"5.", {}, {}, {}},
      {"inf", {}, {}, {}},
      {"nan", {}, {}, {}},
      {"4294967296", {}, {}, {}},
      {"99999999999999999999999", {}, {}, {}},
      {"0x100000000", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Both limits belong to the range: 0 and 65535 are accepted here, 65536 is not.
    EXPECT_EQ(parseDecimalInteger(c.text, 0, 65535), c.integer);
    EXPECT_EQ(parseDecimalNumber(c.text, 0, 100), c.seconds);
    // Zero is no identifier, so "0" is refused, as is 4294967296, one above UINT32_MAX.
    EXPECT_EQ(parseIdentifier(c.text, UINT32_MAX), c.id);
  }
  EXPECT_EQ(parseDecimalInteger("0", 1, 65535), std::nullopt);  // below the minimum
  EXPECT_EQ(parseDecimalNumber("100.5", 0, 100), std::nullopt);

  using Pair = std::optional<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(parseIntegerPair("1280x720", 'x', 64, 16384), Pair({1280, 720}));
  EXPECT_EQ(parseIntegerPair("60,60", ',', 0, 32767), Pair({60, 60}));
  // Both numbers must be plain decimals within the limits: 12x9 is below 64, and a capital X does
  // not match the separator.
  for (const char* bad : {"12x9", "1280x", "x720", "1280x720x1", "1280X720", "1e3x720", "0x10x20"})
    EXPECT_EQ(parseIntegerPair(bad, 'x', 64, 16384), std::nullopt) << bad;
}

TEST(CommandLine, HelpLinesAlignTheirTexts) {
  const CommandLineOption table[] = {
      {"port", 0, "N", "the port"},
      {"help", 'h', "", "print this help\nand exit"},
      {"a-rather-long-option", 0, "VALUE", "text"},
  };
  // Texts start at column 24. "--a-rather-long-option VALUE" with its indent is 30 wide, so its
  // text moves to the next line, at the same column as a continued help text.
  EXPECT_EQ(formatOptionHelp(table),
            "  --port N              the port\n"
            "  -h, --help            print this help\n"
            "                        and exit\n"
            "  --a-rather-long-option VALUE\n"
            "                        text\n");
  EXPECT_EQ(usageErrorText("prog", "unknown option --x"),
            "prog: unknown option --x\nTry 'prog --help' for more information.\n");
}
