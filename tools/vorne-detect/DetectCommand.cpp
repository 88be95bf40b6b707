/*
 * Runs one picture detector on one screenshot and writes a single line with the result. The
 * arguments are turned into an Options value whose combinations are fully checked before the image
 * is read; the bytes are then decoded to a pixel buffer and handed to the chosen detector. Bad
 * arguments travel as a UsageError to one catch, while reading and decoding report failure as a
 * string inside their result. Either way the caller gets one line on the error stream and
 * kExitUsage; a detector that finds nothing still counts as a successful run.
 */
#include "tools/vorne-detect/DetectCommand.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "analysis/FinalCutPictureFraming.h"
#include "analysis/JianyingPictureFraming.h"
#include "analysis/PictureFraming.h"
#include "analysis/PremierePictureFraming.h"
#include "platform/CommandLine.h"
#include "tools/vorne-detect/ImageFile.h"

namespace vorne::detect {
namespace {

// The parser accepts these options for all detectors; parse decides afterwards which belong to
// which.
const CommandLineOption kOptions[] = {
    {"window-size", 0, "WxH", "jianying: the player window's size in points, e.g. 1280x800"},
    {"content-rect", 0, "X,Y,W,H",
     "jianying: where the window's content lies in the screenshot,\n"
     "in pixels"},
    {"window-height", 0, "H", "finalcut: the viewer window's height in points"},
    {"size", 0, "WxH", "a .bgra file's size in pixels, e.g. 2560x1600"},
    {"help", 'h', "", "print this help and exit"},
    {"version", 0, "", "print the version and exit"},
};

const std::string& usageText() {
  static const std::string text =
      "Usage: vorne-detect jianying --window-size WxH [--content-rect X,Y,W,H] FILE\n"
      "  or:  vorne-detect premiere FILE\n"
      "  or:  vorne-detect finalcut --window-height H FILE\n"
      "  or:  vorne-detect visible FILE\n"
      "Runs one of VORNE Monitor's picture detectors on a screenshot and prints what it\n"
      "found, to see why the host does not find a picture. FILE is a PNG, or raw BGRA\n"
      "bytes named *.bgra with --size WxH.\n"
      "\n"
      "Options:\n" +
      formatOptionHelp(kOptions) +
      "\n"
      "Output:\n"
      "  One line: the picture rectangle as \"X Y W H\" in fractions of the picture with six\n"
      "  decimals, or \"none\"; for visible, \"true\" or \"false\".\n"
      "\n"
      "Exit status:\n"
      "  0 when the detector ran (also when it found nothing), 2 for bad arguments or an\n"
      "  unreadable file, with one line on standard error.\n";
  return text;
}

// Screenshots larger than this are not screenshots.
constexpr uint64_t kMaximumFileBytes = uint64_t(1) << 31;

// Holds only the reason. The catch in runDetect adds the program name and the pointer to --help.
struct UsageError {
  std::string message;
};

// Negative numbers are out of range, but zero passes, so callers that need a positive value test
// for it themselves.
std::optional<double> parseNumber(std::string_view text) {
  return parseDecimalNumber(text, 0, 1e9);
}

// Splits "a<sep>b<sep>…" into exactly `count` numbers.
std::optional<std::vector<double>> parseNumbers(std::string_view text, char separator,
                                                size_t count) {
  std::vector<double> values;
  // Takes one number off the front per round: "1280x800" gives 1280, then 800, where no separator
  // is left and the loop ends. One bad piece refuses the whole text.
  for (;;) {
    const size_t at = text.find(separator);
    const auto value = parseNumber(text.substr(0, at));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  // The count is checked only at the end, so too few and too many numbers are both refused.
  if (values.size() != count) return std::nullopt;
  return values;
}

// Compares the last five characters without regard to case, so "shot.BGRA" counts as raw.
bool endsWithBgra(std::string_view path) {
  if (path.size() < 5) return false;
  std::string tail(path.substr(path.size() - 5));
  // Through unsigned char, because tolower is undefined for the negative values that a plain char
  // may hold.
  for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".bgra";
}

// Gives, for example, "0.125000 0.000000 0.750000 1.000000" for a picture that takes the middle
// three quarters of the width.
std::string formatRect(const std::optional<Rect>& rect) {
  if (!rect) return "none";
  char line[128];
  std::snprintf(line, sizeof line, "%.6f %.6f %.6f %.6f", rect->origin.x, rect->origin.y,
                rect->size.width, rect->size.height);
  return line;
}

// After parse has returned, file is set, windowSize is set exactly for jianying, windowHeight
// exactly for finalcut and rawSize exactly for a .bgra file. runDetect dereferences them on the
// strength of that.
struct Options {
  std::string detector;
  std::optional<Size> windowSize;
  std::optional<Rect> contentRect;
  std::optional<double> windowHeight;
  std::optional<std::pair<int, int>> rawSize;
  std::optional<std::string> file;
};

// Reads the operands, then each option's value, and last checks which options go together, so a
// malformed value is reported before a missing FILE.
Options parse(const ParsedCommandLine& parsed) {
  if (parsed.operands.empty()) throw UsageError{"missing detector"};
  Options options;
  options.detector = parsed.operands[0];
  if (options.detector != "jianying" && options.detector != "premiere" &&
      options.detector != "finalcut" && options.detector != "visible")
    throw UsageError{"unknown detector '" + options.detector + "'"};
  // The detector and FILE make two operands; a third can only be another file.
  if (parsed.operands.size() > 2) throw UsageError{"more than one FILE"};
  if (parsed.operands.size() == 2) options.file = parsed.operands[1];
  for (const GivenOption& given : parsed.options) {
    const std::string& argument = given.name;
    const std::string value = given.value.value_or("");
    if (argument == "window-size") {
      const auto v = parseNumbers(value, 'x', 2);
      if (!v || (*v)[0] <= 0 || (*v)[1] <= 0)
        throw UsageError{"--window-size wants WxH in points, e.g. 1280x800"};
      options.windowSize = Size{(*v)[0], (*v)[1]};
    } else if (argument == "content-rect") {
      const auto v = parseNumbers(value, ',', 4);
      if (!v) throw UsageError{"--content-rect wants X,Y,W,H in pixels"};
      options.contentRect = Rect((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
    } else if (argument == "window-height") {
      const auto v = parseNumber(value);
      if (!v || *v <= 0) throw UsageError{"--window-height wants a height in points"};
      options.windowHeight = *v;
    } else if (argument == "size") {
      const auto v = parseIntegerPair(value, 'x', 1, static_cast<uint64_t>(kMaximumSide));
      if (!v) throw UsageError{"--size wants WxH in whole pixels, e.g. 2560x1600"};
      options.rawSize = std::pair<int, int>(int(v->first), int(v->second));
    }
  }
  if (!options.file) throw UsageError{"missing FILE"};
  const bool jianying = options.detector == "jianying", finalCut = options.detector == "finalcut";
  // Comparing the two as booleans catches both mistakes, the option missing for jianying and the
  // option given to another detector; the message then depends on which it was.
  if (jianying != bool(options.windowSize))
    throw UsageError{jianying ? "jianying needs --window-size WxH"
                              : "--window-size is only for jianying"};
  if (options.contentRect && !jianying) throw UsageError{"--content-rect is only for jianying"};
  if (finalCut != bool(options.windowHeight))
    throw UsageError{finalCut ? "finalcut needs --window-height H"
                              : "--window-height is only for finalcut"};
  const bool raw = endsWithBgra(*options.file);
  // The same two-way check: raw bytes carry no dimensions and need --size, while a PNG brings its
  // own.
  if (raw != bool(options.rawSize))
    throw UsageError{raw ? "a .bgra file needs --size WxH" : "--size is only for .bgra files"};
  return options;
}

}  // namespace

int runDetect(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  // The parser expects a program name in front, as in argv, but arguments comes without one.
  std::vector<std::string> commandLine{"vorne-detect"};
  commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
  Options options;
  try {
    std::string error;
    const auto parsed = parseCommandLine(kOptions, commandLine, &error, true);
    if (!parsed) throw UsageError{error};
    // Handled before parse, which would otherwise refuse a lone --help for its missing detector.
    for (const GivenOption& given : parsed->options) {
      if (given.name == "help") {
        out << usageText();
        return kExitRan;
      }
      if (given.name == "version") {
        out << "vorne-detect " << VORNE_VERSION << '\n';
        return kExitRan;
      }
    }
    options = parse(*parsed);
  } catch (const UsageError& e) {
    err << "vorne-detect: " << e.message << " (see vorne-detect --help)\n";
    return kExitUsage;
  }

  auto bytes = readFileBytes(*options.file, kMaximumFileBytes);
  // The result holds either the reason for a failure or the bytes, so the text must be ruled out
  // before the bytes are taken.
  if (auto* reason = std::get_if<std::string>(&bytes)) {
    err << "vorne-detect: " << *reason << '\n';
    return kExitUsage;
  }
  const auto& data = std::get<std::vector<uint8_t>>(bytes);
  ImageResult image = options.rawSize
                          ? decodeBgra(data, options.rawSize->first, options.rawSize->second)
                          : decodePng(data);
  if (auto* reason = std::get_if<std::string>(&image)) {
    err << "vorne-detect: " << *options.file << ": " << *reason << '\n';
    return kExitUsage;
  }
  // Only a reference: image owns the buffer and has to outlive the detector call.
  const PixelBuffer& buffer = *std::get<PixelBufferRef>(image);

  // parse lets just four names through, so the last branch is finalcut and needs no test.
  if (options.detector == "visible") {
    out << (hasVisibleContent(buffer) ? "true" : "false") << '\n';
  } else if (options.detector == "jianying") {
    out << formatRect(
               JianyingPictureFraming::guess(buffer, options.contentRect, *options.windowSize))
        << '\n';
  } else if (options.detector == "premiere") {
    out << formatRect(PremierePictureFraming::guess(buffer)) << '\n';
  } else {
    out << formatRect(FinalCutPictureFraming::guess(buffer, *options.windowHeight)) << '\n';
  }
  out.flush();
  return kExitRan;
}

}  // namespace vorne::detect
