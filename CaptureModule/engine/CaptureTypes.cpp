/*
 * Gives capture modes their names for log lines; a basic build has none.
 */
#include "CaptureModule/engine/CaptureTypes.h"

namespace scm::engine {

#if !SCM_BASIC_BUILD
std::string_view caseName(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::audioOnly:
      return "audioOnly";
    case CaptureMode::audioAndVideo:
      return "audioAndVideo";
    case CaptureMode::videoOnly:
      return "videoOnly";
  }
  // Reached only by a value outside the three cases, such as a cast integer.
  return "unknown";
}
#endif

}  // namespace scm::engine
