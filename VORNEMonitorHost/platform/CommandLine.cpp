/*
 * Turns an argument vector into named options and operands with getopt_long, and prints the help
 * lines from the same table. parseCommandLine builds getopt's long and short option lists from the
 * table, then maps each code it gets back to a table entry; error messages come from optopt and
 * the argument just passed. Option values stay text there. The number parsers further down check
 * such text, and each returns nothing unless the whole text fits its form and range.
 */
#include "platform/CommandLine.h"

#include <getopt.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vorne {
namespace {

// getopt_long reports an option by this value plus its index in the table.
constexpr int kFirstIndex = 0x1000;

// Empty text fails, so this one test also refuses the missing half of "5." or "x10".
bool allDigits(std::string_view text, bool hex = false) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
}

// A number beyond 64 bits gives nothing instead of wrapping: from_chars reports
// 18446744073709551616 as out of range.
std::optional<uint64_t> digitsValue(std::string_view text, int base) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string shown(const CommandLineOption& option) { return "--" + option.name; }

}  // namespace

std::optional<ParsedCommandLine> parseCommandLine(std::span<const CommandLineOption> table,
                                                  const std::vector<std::string>& arguments,
                                                  std::string* error, bool allowOperands) {
  auto fail = [error](std::string why) -> std::optional<ParsedCommandLine> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  ParsedCommandLine parsed;
  // The program path alone is a valid command line without options or operands.
  if (arguments.size() < 2) return parsed;

  // getopt_long permutes the array it is given: hand it copies.
  std::vector<std::string> copies(arguments.begin(), arguments.end());
  // These pointers lead into the strings of `copies`, which must not grow or shrink until parsing
  // is done.
  std::vector<char*> argv;
  for (auto& copy : copies) argv.push_back(copy.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copies.size());

  std::vector<option> longOptions;
  // '-': operands come back in their place (code 1), whatever POSIXLY_CORRECT says; ':': a
  // missing value is reported as ':', and getopt itself prints nothing.
  std::string letters = "-:";
  // A long option's code is 0x1000 plus its index, so the third entry reports 0x1002. That lies
  // above every char value, which lets byCode tell a long form from a letter. The names are
  // borrowed from the table, not copied.
  for (std::size_t i = 0; i < table.size(); ++i) {
    const bool takesValue = !table[i].value.empty();
    longOptions.push_back(option{table[i].name.c_str(),
                                 takesValue ? required_argument : no_argument, nullptr,
                                 kFirstIndex + static_cast<int>(i)});
    if (table[i].letter) {
      letters += table[i].letter;
      if (takesValue) letters += ':';
    }
  }
  longOptions.push_back(option{nullptr, 0, nullptr, 0});

  auto byLetter = [&](int letter) -> const CommandLineOption* {
    for (const auto& entry : table)
      if (entry.letter && entry.letter == letter) return &entry;
    return nullptr;
  };
  auto byCode = [&](int code) -> const CommandLineOption* {
    if (code >= kFirstIndex && code < kFirstIndex + static_cast<int>(table.size()))
      return &table[static_cast<std::size_t>(code - kFirstIndex)];
    return byLetter(code);
  };

  opterr = 0;
  optind = 0;  // glibc: start afresh, also after an earlier parse
  for (;;) {
    const int code = getopt_long(argc, argv.data(), letters.c_str(), longOptions.data(), nullptr);
    if (code == -1) break;
    if (code == 1) {
      parsed.operands.emplace_back(optarg);
      continue;
    }
    // The argument as typed, for messages (getopt has moved past it).
    const std::string typed = optind >= 1 && optind <= argc ? argv[optind - 1] : "";
    // getopt leaves the code of the option in optopt, long or short, so "--port" as the last
    // argument can be reported as "--port needs a value (N)".
    if (code == ':') {
      const CommandLineOption* entry = byCode(optopt);
      return fail((entry ? shown(*entry) : typed) + " needs a value (" +
                  (entry ? entry->value : std::string("?")) + ")");
    }
    if (code == '?') {
      // getopt gives '?' together with a long option's own code when a flag was written with a
      // value, as in "--help=x". For an unknown or ambiguous long name optopt is 0.
      if (const CommandLineOption* entry = optopt ? byCode(optopt) : nullptr;
          entry && optopt >= kFirstIndex)
        return fail(shown(*entry) + " takes no value");
      // What remains nonzero below kFirstIndex is a letter that getopt did not find.
      if (optopt && optopt < kFirstIndex)
        return fail(std::string("unknown option -") + char(optopt));
      // Cutting at '=' names "--po=5" as "--po". If the table holds "port" and "post", both become
      // candidates, and the comma between them marks the name as ambiguous.
      const std::string name = typed.substr(0, typed.find('='));
      std::string candidates;
      if (name.starts_with("--"))
        for (const auto& entry : table)
          if (entry.name.starts_with(std::string_view(name).substr(2)))
            candidates += (candidates.empty() ? "" : ", ") + shown(entry);
      if (candidates.find(',') != std::string::npos)
        return fail("ambiguous option " + name + " (" + candidates + ")");
      return fail("unknown option " + name);
    }
    const CommandLineOption* entry = byCode(code);
    if (!entry) return fail("unknown option " + typed);
    // The name comes from the table, so an abbreviation or a letter is stored under the full name.
    // A flag has no value at all, while "--port=" has an empty one.
    GivenOption given{entry->name, std::nullopt};
    if (!entry->value.empty()) given.value = optarg ? std::string(optarg) : std::string();
    parsed.options.push_back(std::move(given));
  }
  for (int i = optind; i < argc; ++i) parsed.operands.emplace_back(argv[i]);  // after "--"
  // Checked after the loop, so a bad option is reported first even when a stray operand stands
  // before it.
  if (!allowOperands && !parsed.operands.empty())
    return fail("unexpected argument " + parsed.operands.front());
  return parsed;
}

// The head "  -h, --help" has 12 characters and gets 12 spaces to reach column 24. A head of up to
// 22 characters keeps the gap of two spaces; from 23 on, the text starts on the next line.
std::string formatOptionHelp(std::span<const CommandLineOption> table) {
  constexpr std::size_t kTextColumn = 24;
  std::string text;
  for (const auto& entry : table) {
    std::string head = "  ";
    if (entry.letter) head += std::string("-") + entry.letter + ", ";
    head += "--" + entry.name;
    if (!entry.value.empty()) head += " " + entry.value;
    text += head;
    // help2man takes a text two spaces from its option as that option's description.
    if (head.size() + 2 > kTextColumn) {
      text += "\n" + std::string(kTextColumn, ' ');
    } else {
      text += std::string(kTextColumn - head.size(), ' ');
    }
    std::string_view help = entry.help;
    // Each further line of the help is indented to the text column. A line feed at the end of the
    // help adds no blank line.
    for (bool first = true; !help.empty(); first = false) {
      const std::size_t end = help.find('\n');
      if (!first) text += std::string(kTextColumn, ' ');
      text += help.substr(0, end);
      text += '\n';
      if (end == std::string_view::npos) break;
      help.remove_prefix(end + 1);
    }
  }
  return text;
}

// Both bounds are included, and leading zeros are accepted: "007" is 7.
std::optional<uint64_t> parseDecimalInteger(std::string_view text, uint64_t minimum,
                                            uint64_t maximum) {
  if (!allDigits(text)) return std::nullopt;
  const auto value = digitsValue(text, 10);
  if (!value || *value < minimum || *value > maximum) return std::nullopt;
  return value;
}

// Digits are required on both sides of a point, so "5.", ".5", "1.2.3", "-1" and "inf" are refused
// here. from_chars alone would accept some of them, or stop partway.
std::optional<double> parseDecimalNumber(std::string_view text, double minimum, double maximum) {
  const std::size_t point = text.find('.');
  if (!allDigits(text.substr(0, point))) return std::nullopt;
  if (point != std::string_view::npos && !allDigits(text.substr(point + 1))) return std::nullopt;
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  if (value < minimum || value > maximum) return std::nullopt;
  return value;
}

// Zero is refused in either notation. A bare "0x" is too short for the hexadecimal branch and
// fails the decimal digit test.
std::optional<uint64_t> parseIdentifier(std::string_view text, uint64_t maximum) {
  std::optional<uint64_t> value;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    if (allDigits(text, true)) value = digitsValue(text, 16);
  } else if (allDigits(text)) {
    value = digitsValue(text, 10);
  }
  if (!value || *value == 0 || *value > maximum) return std::nullopt;
  return value;
}

// The split is at the first separator; a second one lands in the right half and fails its digit
// test, so "1x2x3" gives nothing. Both numbers share the same bounds.
std::optional<std::pair<uint64_t, uint64_t>> parseIntegerPair(std::string_view text, char separator,
                                                              uint64_t minimum, uint64_t maximum) {
  const std::size_t at = text.find(separator);
  if (at == std::string_view::npos) return std::nullopt;
  const auto first = parseDecimalInteger(text.substr(0, at), minimum, maximum);
  const auto second = parseDecimalInteger(text.substr(at + 1), minimum, maximum);
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

std::string usageErrorText(std::string_view program, std::string_view message) {
  std::string text(program);
  text += ": ";
  text += message;
  text += "\nTry '";
  text += program;
  text += " --help' for more information.\n";
  return text;
}

}  // namespace vorne
