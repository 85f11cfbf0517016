#include "CaptureModule/platform/runtime/Object.h"

namespace scm::rt {

std::string Object::description() const { return "<" + std::string(className()) + ">"; }

}  // namespace scm::rt
