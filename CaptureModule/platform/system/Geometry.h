#pragma once
// Rectangles (CGRect) in points, origin at the main display's top left.

#include <string>

namespace scm::sys {

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// The platform's standard text form: "(x, y, width, height)" with each number in the shortest
// form that reads back exactly, always with a fractional part: "(-1920.0, 0.0, 1920.0, 1080.0)".
std::string description(const Rect& rect);

}  // namespace scm::sys
