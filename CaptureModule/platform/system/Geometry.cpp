/*
 * Joins a rectangle's origin and size into one parenthesised text, leaving each number's form to
 * rt::formatDouble.
 */
#include "CaptureModule/platform/system/Geometry.h"

#include "CaptureModule/platform/runtime/Format.h"

namespace scm::sys {

std::string description(const Rect& rect) {
  return "(" + rt::formatDouble(rect.x) + ", " + rt::formatDouble(rect.y) + ", " +
         rt::formatDouble(rect.width) + ", " + rt::formatDouble(rect.height) + ")";
}

}  // namespace scm::sys
