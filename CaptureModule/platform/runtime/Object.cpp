/*
 * Builds an object's default text by putting whatever className returns for its dynamic type in
 * angle brackets.
 */
#include "CaptureModule/platform/runtime/Object.h"

namespace scm::rt {

std::string Object::description() const {
  std::string text;
  text.reserve(className().size() + 2);
  text.push_back('<');
  text.append(className());
  text.push_back('>');
  return text;
}

}  // namespace scm::rt
