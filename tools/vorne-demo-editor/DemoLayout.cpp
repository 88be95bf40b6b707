#include "DemoLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vorne::demo {
namespace {

constexpr double kWide = 16.0 / 9.0;

int nearest(double v) { return int(std::lround(v)); }

// A picture of `aspect` as large as fits in the box, centred in the window (not the box).
Area fitCentred(const Area& box, double aspect, int width, int height) {
  int w = box.width, h = std::max(1, nearest(box.width / aspect));
  if (h > box.height) {
    h = box.height;
    w = std::max(1, nearest(box.height * aspect));
  }
  return {(width - w) / 2, (height - h) / 2, w, h};
}

}  // namespace

std::optional<Mode> modeFromName(std::string_view name) {
  if (name == "jianying") return Mode::jianying;
  if (name == "finalcut") return Mode::finalCut;
  if (name == "resolve") return Mode::resolve;
  if (name == "premiere") return Mode::premiere;
  return std::nullopt;
}

Look lookFor(Mode mode) {
  switch (mode) {
    case Mode::jianying:
      return {"Player", "com.lemon.lvpro", 0xFF262626, false};
    case Mode::finalCut:
      return {"Video: Project 1", "com.apple.FinalCut", 0xFF161616, true};
    case Mode::resolve:
      return {"DaVinci Resolve", "com.blackmagic-design.DaVinciResolve", 0xFF000000, true};
    case Mode::premiere:
      return {"Adobe Premiere Pro", "com.adobe.PremierePro", 0xFF000000, true};
  }
  return {};
}

Area pictureArea(Mode mode, int width, int height, std::optional<double> aspect) {
  const Area whole{0, 0, width, height};
  if (aspect && !(*aspect > 0 && std::isfinite(*aspect))) aspect.reset();
  switch (mode) {
    case Mode::jianying: {
      // The player's detector leaves out 6 pixels at the sides and 72 at the top and
      // bottom; a picture 1 pixel inside that on each side still spans it.
      const Area box{7, 73, width - 14, height - 146};
      if (box.width < 1 || box.height < 1) return whole;
      return fitCentred(box, aspect.value_or(kWide), width, height);
    }
    case Mode::finalCut: {
      // The viewer sizes the picture to the height between its bands, as its detector
      // expects; a picture too wide for the window is clamped to the window's width.
      const double r = aspect.value_or(kWide);
      const int band = 30, usable = height - 2 * band;
      if (usable < 1) return whole;
      const int w = std::max(1, std::min(width, nearest(r * usable)));
      const int h = std::max(1, std::min(usable, nearest(w / r)));
      return {(width - w) / 2, band + (usable - h) / 2, w, h};
    }
    case Mode::resolve:
    case Mode::premiere: {
      if (!aspect && mode == Mode::resolve) return whole;
      const double r = aspect.value_or(kWide);
      if (r * height <= width) {
        const double q = (width - r * height) / 2;
        const int left = int(std::floor(q));
        return {left, 0, int(std::ceil(q + r * height)) - left, height};
      }
      const double q = (height - width / r) / 2;
      const int top = int(std::floor(q));
      return {0, top, width, int(std::ceil(q + width / r)) - top};
    }
  }
  return whole;
}

std::optional<Monitor> targetMonitor(Mode mode, const std::vector<Monitor>& all,
                                     const Placement& placement) {
  // As the host does, monitors too small to show a picture are no displays (sway's parked
  // clean-feed output).
  constexpr int kSmallestMonitor = 64;
  std::vector<Monitor> usable;
  for (const Monitor& m : all)
    if (m.area.width >= kSmallestMonitor && m.area.height >= kSmallestMonitor) usable.push_back(m);
  const std::vector<Monitor>& monitors = usable;
  auto named = [&](std::string_view name) -> std::optional<Monitor> {
    for (const Monitor& m : monitors)
      if (m.name == name) return m;
    return std::nullopt;
  };
  if (monitors.empty()) return std::nullopt;
  // The host's rule for the main display: flagged, else at the origin, else the first.
  auto primary =
      std::find_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.primary; });
  if (primary == monitors.end())
    primary = std::find_if(monitors.begin(), monitors.end(),
                           [](const Monitor& m) { return m.area.x == 0 && m.area.y == 0; });
  if (primary == monitors.end()) primary = monitors.begin();

  switch (placement.kind) {
    case Placement::Kind::named:
      return named(placement.name);
    case Placement::Kind::primary:
      return *primary;
    case Placement::Kind::automatic:
      break;
  }
  if (mode != Mode::finalCut) return named(kCleanFeedMonitor);
  for (auto it = monitors.begin(); it != monitors.end(); ++it) {
    if (it != primary && it->name != kCleanFeedMonitor) return *it;
  }
  return named(kCleanFeedMonitor);
}

std::optional<double> parseAspect(std::string_view text) {
  const std::string s(text);
  char* end = nullptr;
  const double a = std::strtod(s.c_str(), &end);
  if (end == s.c_str()) return std::nullopt;
  double value = a;
  if (*end == ':') {
    const char* rest = end + 1;
    const double b = std::strtod(rest, &end);
    if (end == rest || !(b > 0)) return std::nullopt;
    value = a / b;
  }
  if (*end != '\0' || !(value > 0) || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace vorne::demo
