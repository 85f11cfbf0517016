#include "CaptureModule/platform/system/Geometry.h"

#include "CaptureModule/platform/runtime/Format.h"

namespace scm::sys {

std::string description(const Rect& rect) {
  // Appended to one string: "(" + a temporary inserts at its front, whose length GCC 12 then
  // cannot bound (-Wstringop-overflow in Release builds).
  std::string text = "(";
  text += rt::formatDouble(rect.x);
  text += ", ";
  text += rt::formatDouble(rect.y);
  text += ", ";
  text += rt::formatDouble(rect.width);
  text += ", ";
  text += rt::formatDouble(rect.height);
  text += ")";
  return text;
}

}  // namespace scm::sys
