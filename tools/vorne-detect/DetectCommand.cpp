/*
 * Runs one picture detector on a screenshot and prints the result as a single line. runDetect
 * answers the help and version requests itself, then has parse turn the arguments into Options,
 * loads and decodes the file, and calls the detector that was named. parse reports bad arguments
 * by throwing UsageError, which runDetect catches and turns into one line on err. Because parse
 * also checks which options belong to which detector, the code after it dereferences the optionals
 * without testing them again.
 */
#include "tools/vorne-detect/DetectCommand.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "analysis/FinalCutPictureFraming.h"
#include "analysis/JianyingPictureFraming.h"
#include "analysis/PictureFraming.h"
#include "analysis/PremierePictureFraming.h"
#include "tools/vorne-detect/ImageFile.h"

namespace vorne::detect {
namespace {

// Has to stay free of line breaks: it is appended to the error message, which must remain one
// line.
constexpr const char* kUsage =
    "usage: vorne-detect jianying --window-size WxH [--content-rect X,Y,W,H] FILE | "
    "premiere FILE | finalcut --window-height H FILE | visible FILE "
    "(FILE: PNG, or .bgra with --size WxH)";

// Screenshots larger than this are not screenshots.
constexpr uint64_t kMaximumFileBytes = uint64_t(1) << 31;

struct UsageError {
  std::string message;
};

// Accepts the text only when all of it is one finite number. from_chars ignores the locale and
// takes no leading space or plus sign; the end check turns away "12px", and isfinite turns away
// "inf" and "nan", which from_chars would parse.
std::optional<double> parseNumber(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// Splits "a<sep>b<sep>…" into exactly `count` numbers.
std::optional<std::vector<double>> parseNumbers(std::string_view text, char separator,
                                                size_t count) {
  std::vector<double> values;
  for (;;) {
    // For "1280x800" the first pass reads 1280 up to the x at index 4 and drops five characters;
    // the second finds no separator, reads 800 and stops. An empty piece, as in "1280x", is no
    // number and fails the whole text.
    const size_t at = text.find(separator);
    const auto value = parseNumber(text.substr(0, at));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  if (values.size() != count) return std::nullopt;
  return values;
}

bool endsWithBgra(std::string_view path) {
  if (path.size() < 5) return false;
  std::string tail(path.substr(path.size() - 5));
  // tolower is undefined for negative values other than EOF, so the char passes through unsigned
  // char first.
  for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".bgra";
}

std::string formatRect(const std::optional<Rect>& rect) {
  if (!rect) return "none";
  char line[128];
  std::snprintf(line, sizeof line, "%.6f %.6f %.6f %.6f", rect->origin.x, rect->origin.y,
                rect->size.width, rect->size.height);
  return line;
}

// The optionals tell an option that was left out from one that was given. After parse returns,
// file is set, windowSize is set exactly for jianying, windowHeight exactly for finalcut, and
// rawSize exactly for a .bgra file.
struct Options {
  std::string detector;
  std::optional<Size> windowSize;
  std::optional<Rect> contentRect;
  std::optional<double> windowHeight;
  std::optional<std::pair<int, int>> rawSize;
  std::optional<std::string> file;
};

Options parse(std::span<const std::string> arguments) {
  if (arguments.empty()) throw UsageError{"missing detector"};
  Options options;
  options.detector = arguments[0];
  if (options.detector != "jianying" && options.detector != "premiere" &&
      options.detector != "finalcut" && options.detector != "visible")
    throw UsageError{"unknown detector '" + options.detector + "'"};
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Takes the next argument as the value and moves i onto it, so the loop does not see it again
    // as an option or FILE. A repeated option overwrites the earlier value.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= arguments.size()) throw UsageError{argument + " needs a value"};
      return arguments[++i];
    };
    if (argument == "--window-size") {
      const auto v = parseNumbers(value(), 'x', 2);
      if (!v || (*v)[0] <= 0 || (*v)[1] <= 0)
        throw UsageError{"--window-size wants WxH in points, e.g. 1280x800"};
      options.windowSize = Size{(*v)[0], (*v)[1]};
    } else if (argument == "--content-rect") {
      const auto v = parseNumbers(value(), ',', 4);
      if (!v) throw UsageError{"--content-rect wants X,Y,W,H in pixels"};
      options.contentRect = Rect((*v)[0], (*v)[1], (*v)[2], (*v)[3]);
    } else if (argument == "--window-height") {
      const auto v = parseNumber(value());
      if (!v || *v <= 0) throw UsageError{"--window-height wants a height in points"};
      options.windowHeight = *v;
    } else if (argument == "--size") {
      const auto v = parseNumbers(value(), 'x', 2);
      // The range is checked before the casts to int below, and the floor comparison refuses
      // fractions such as 2560.5 instead of cutting them off.
      if (!v || (*v)[0] < 1 || (*v)[1] < 1 || (*v)[0] > kMaximumSide || (*v)[1] > kMaximumSide ||
          (*v)[0] != std::floor((*v)[0]) || (*v)[1] != std::floor((*v)[1]))
        throw UsageError{"--size wants WxH in whole pixels, e.g. 2560x1600"};
      options.rawSize = std::pair<int, int>(int((*v)[0]), int((*v)[1]));
    } else if (argument.starts_with("--")) {
      throw UsageError{"unknown option " + argument};
    } else if (options.file) {
      throw UsageError{"more than one FILE"};
    } else {
      options.file = argument;
    }
  }
  if (!options.file) throw UsageError{"missing FILE"};
  const bool jianying = options.detector == "jianying", finalCut = options.detector == "finalcut";
  // Unequal flags mean that a required option is missing or a foreign one was given; the ternary
  // picks the matching message. finalcut and .bgra files are tested the same way below.
  if (jianying != bool(options.windowSize))
    throw UsageError{jianying ? "jianying needs --window-size WxH"
                              : "--window-size is only for jianying"};
  if (options.contentRect && !jianying) throw UsageError{"--content-rect is only for jianying"};
  if (finalCut != bool(options.windowHeight))
    throw UsageError{finalCut ? "finalcut needs --window-height H"
                              : "--window-height is only for finalcut"};
  const bool raw = endsWithBgra(*options.file);
  if (raw != bool(options.rawSize))
    throw UsageError{raw ? "a .bgra file needs --size WxH" : "--size is only for .bgra files"};
  return options;
}

}  // namespace

int runDetect(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    out << kUsage << '\n';
    return kExitRan;
  }
  if (arguments.size() == 1 && arguments[0] == "--version") {
    out << "vorne-detect " << VORNE_VERSION << '\n';
    return kExitRan;
  }
  Options options;
  try {
    options = parse(arguments);
  } catch (const UsageError& e) {
    err << "vorne-detect: " << e.message << "; " << kUsage << '\n';
    return kExitUsage;
  }

  auto bytes = readFileBytes(*options.file, kMaximumFileBytes);
  if (auto* reason = std::get_if<std::string>(&bytes)) {
    err << "vorne-detect: " << *reason << '\n';
    return kExitUsage;
  }
  const auto& data = std::get<std::vector<uint8_t>>(bytes);
  // rawSize is set only for a .bgra name, so the file name and not the content chooses the
  // decoder.
  ImageResult image = options.rawSize
                          ? decodeBgra(data, options.rawSize->first, options.rawSize->second)
                          : decodePng(data);
  if (auto* reason = std::get_if<std::string>(&image)) {
    err << "vorne-detect: " << *options.file << ": " << *reason << '\n';
    return kExitUsage;
  }
  const PixelBuffer& buffer = *std::get<PixelBufferRef>(image);

  if (options.detector == "visible") {
    out << (hasVisibleContent(buffer) ? "true" : "false") << '\n';
  } else if (options.detector == "jianying") {
    out << formatRect(
               JianyingPictureFraming::guess(buffer, options.contentRect, *options.windowSize))
        << '\n';
  } else if (options.detector == "premiere") {
    out << formatRect(PremierePictureFraming::guess(buffer)) << '\n';
  } else {
    // Only finalcut is left here, since parse accepts just four detector names; that is why
    // windowHeight can be dereferenced.
    out << formatRect(FinalCutPictureFraming::guess(buffer, *options.windowHeight)) << '\n';
  }
  out.flush();
  return kExitRan;
}

}  // namespace vorne::detect
