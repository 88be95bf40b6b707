/*
 * Reads optional window records defensively: windowBounds yields a rectangle only when its four
 * numbers are finite, while describe prints the bounds as reported, finite or not.
 */
#include "analysis/WindowInfo.h"

#include <cmath>
#include <sstream>

namespace vorne {

std::optional<Rect> windowBounds(const std::optional<WindowInfo>& info) {
  if (!info || !info->bounds) return std::nullopt;
  const Rect& r = *info->bounds;
  // One NaN or infinity discards the whole rectangle, so callers can do arithmetic on the result.
  if (!std::isfinite(r.origin.x) || !std::isfinite(r.origin.y) || !std::isfinite(r.size.width) ||
      !std::isfinite(r.size.height))
    return std::nullopt;
  return r;
}

std::string describe(const std::optional<WindowInfo>& info) {
  if (!info) return "none";
  std::ostringstream out;
  auto field = [&](const char* name, const auto& value) {
    out << name << '=';
    // Tests presence, not value: a pid of 0 prints as 0, not as "-".
    if (value)
      out << *value;
    else
      out << '-';
  };
  field("number", info->number);
  out << ' ';
  field("pid", info->ownerPID);
  out << " onscreen=";
  if (info->isOnScreen)
    out << (*info->isOnScreen ? "true" : "false");
  else
    out << '-';
  out << " bounds=";
  if (info->bounds) {
    const Rect& r = *info->bounds;
    out << r.origin.x << ',' << r.origin.y << ',' << r.size.width << ',' << r.size.height;
  } else {
    out << '-';
  }
  return out.str();
}

}  // namespace vorne
