#pragma once
// Whether an identifier names a display of a snapshot, as the answer to the host's
// identifier check: a flag and a message. Window and application identifiers are treated as
// display identifiers. Pure (no log line); callable from any thread.

#include <string>
#include <string_view>

#include "CaptureModule/platform/capture/ShareableContent.h"
#include "CaptureModule/platform/runtime/Error.h"

namespace scm::sources {

struct ValidationOutcome {
  bool valid = false;
  std::string message;
  bool operator==(const ValidationOutcome&) const = default;
};

// The answer for `sourceId` (cleaned like a display identifier, without trimming).
ValidationOutcome validationOutcome(const sc::ShareableContent& content, std::string_view sourceId);
// The answer when no snapshot could be taken.
ValidationOutcome validationFailure(const rt::Error& error);

}  // namespace scm::sources
