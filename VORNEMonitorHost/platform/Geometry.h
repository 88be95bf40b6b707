// Plain geometry values. Windows and displays are measured in points, buffers and encoded
// pictures in pixels; a picture rectangle is normalised to its buffer (fractions of width
// and height, origin at the top-left pixel, y downwards). Pixel rectangles share that
// orientation, so a crop never has to be flipped on its way to the encoder.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>

namespace vorne {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

struct Rect {
  Point origin;
  Size size;

  constexpr Rect() = default;
  constexpr Rect(double x, double y, double width, double height)
      : origin{x, y}, size{width, height} {}
  constexpr Rect(Point o, Size s) : origin(o), size(s) {}

  // Accessors treat a negative width or height as extending the other way, as the
  // platform's rectangle functions do.
  double minX() const { return std::min(origin.x, origin.x + size.width); }
  double maxX() const { return std::max(origin.x, origin.x + size.width); }
  double minY() const { return std::min(origin.y, origin.y + size.height); }
  double maxY() const { return std::max(origin.y, origin.y + size.height); }
  double midX() const { return (minX() + maxX()) / 2; }
  double midY() const { return (minY() + maxY()) / 2; }
  double width() const { return std::fabs(size.width); }
  double height() const { return std::fabs(size.height); }
  bool isEmpty() const { return size.width == 0 || size.height == 0; }

  Rect standardized() const { return Rect(minX(), minY(), width(), height()); }
  bool contains(Point p) const {
    return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }
  // Nothing when the two do not overlap; touching edges give an empty rectangle.
  std::optional<Rect> intersection(const Rect& other) const {
    const double x0 = std::max(minX(), other.minX());
    const double y0 = std::max(minY(), other.minY());
    const double x1 = std::min(maxX(), other.maxX());
    const double y1 = std::min(maxY(), other.maxY());
    if (x1 < x0 || y1 < y0) return std::nullopt;
    return Rect(x0, y0, x1 - x0, y1 - y0);
  }
  // The smallest rectangle with integral edges that contains this one.
  Rect integral() const {
    const double x0 = std::floor(minX()), y0 = std::floor(minY());
    return Rect(x0, y0, std::ceil(maxX()) - x0, std::ceil(maxY()) - y0);
  }

  bool operator==(const Rect&) const = default;
};

// Whole pixels of a buffer: origin at the top-left pixel, y downwards.
struct PixelRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

}  // namespace vorne
