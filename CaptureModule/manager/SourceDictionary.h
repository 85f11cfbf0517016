#pragma once
// The host's source dictionary as both source-setting requests accept it: only string values
// of "type" and "id" count; everything else in the dictionary is ignored.

#include <optional>
#include <string>

#include "CaptureModule/manager/ScreenCaptureManager.h"

namespace scm::manager {

struct SourceChoice {
  std::string type;
  std::string id;
};

// On the caller's thread: logs the call line with the dictionary's description and reads the
// two entries. A dictionary without a string "type" or "id" is refused: the refusal is logged
// and the completion receives the "CaptureManager" -1 error on the main queue; the result is
// then empty.
std::optional<SourceChoice> acceptSourceDictionary(
    const rt::Dictionary& source, const ScreenCaptureManager::Completion& completion);

}  // namespace scm::manager
