// Points, sizes and rectangles in points, origin top left, y growing down.
#pragma once

#include <algorithm>

namespace ostrel::ui {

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
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;

  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  Point origin() const { return {x, y}; }
  Size size() const { return {width, height}; }
  bool isEmpty() const { return width <= 0 || height <= 0; }
  bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
  // Shrinks by dx on the left and right and dy on the top and bottom.
  Rect inset(double dx, double dy) const { return {x + dx, y + dy, width - 2 * dx, height - 2 * dy}; }
  // The common part; empty (zero size) when they do not overlap.
  Rect intersection(const Rect& o) const {
    const double left = std::max(x, o.x), top = std::max(y, o.y);
    const double right = std::min(maxX(), o.maxX()), bottom = std::min(maxY(), o.maxY());
    if (right <= left || bottom <= top) return {left, top, 0, 0};
    return {left, top, right - left, bottom - top};
  }
};

}  // namespace ostrel::ui
