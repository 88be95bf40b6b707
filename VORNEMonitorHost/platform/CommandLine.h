// The command line of every program: one table of options per program, from which both the
// parsing and the option lines of --help come (and, through help2man, the manual page).
// GNU conventions through getopt_long: "--opt value" and "--opt=value", unambiguous
// abbreviations, "--" ends the options, operands may stand between options.
//
// One number rule for all values: plain decimal digits, range-checked; no sign, no 0x, no
// exponent. Seconds may carry a decimal fraction. Window ids alone may also be written in
// hexadecimal with 0x, the form X11's own tools print.
//
// Not reentrant (getopt_long keeps global state): parse at process start, on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorne {

// What a usage error exits with, in every program.
inline constexpr int kUsageExitCode = 2;

struct CommandLineOption {
  std::string name;   // "port" is given as --port
  char letter = 0;    // a one-letter form (-h), 0 for none
  std::string value;  // the value's name in the help ("N"); empty for a flag
  std::string help;   // may hold line feeds for further lines
};

struct GivenOption {
  std::string name;
  std::optional<std::string> value;
};

struct ParsedCommandLine {
  std::vector<GivenOption> options;  // in the order given
  std::vector<std::string> operands;
};

// `arguments` include the program path at index 0. Nothing, with `error` set to one line
// naming the argument, for an unknown or ambiguous option, a missing value, a value given
// to a flag, or an operand where `allowOperands` is false.
std::optional<ParsedCommandLine> parseCommandLine(std::span<const CommandLineOption> table,
                                                  const std::vector<std::string>& arguments,
                                                  std::string* error, bool allowOperands = false);

// The option lines of --help: "  --port N              text", texts aligned in one column.
std::string formatOptionHelp(std::span<const CommandLineOption> table);

// Plain decimal digits from `minimum` to `maximum`.
std::optional<uint64_t> parseDecimalInteger(std::string_view text, uint64_t minimum,
                                            uint64_t maximum);
// Decimal digits with an optional fraction ("2", "0.5"), from `minimum` to `maximum`.
std::optional<double> parseDecimalNumber(std::string_view text, double minimum, double maximum);
// A decimal integer or 0x followed by hexadecimal digits, from 1 to `maximum`.
std::optional<uint64_t> parseIdentifier(std::string_view text, uint64_t maximum);
// "WxH" (separator 'x') or "X,Y" (separator ','): two decimal integers from `minimum` to
// `maximum`.
std::optional<std::pair<uint64_t, uint64_t>> parseIntegerPair(std::string_view text, char separator,
                                                              uint64_t minimum, uint64_t maximum);

// "PROGRAM: MESSAGE\nTry 'PROGRAM --help' for more information.\n"
std::string usageErrorText(std::string_view program, std::string_view message);

}  // namespace vorne
