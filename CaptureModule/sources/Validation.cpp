/*
 * Answers an identifier check by parsing the cleaned text and searching the snapshot's displays
 * for that number, with a message for each outcome.
 */
#include "CaptureModule/sources/Validation.h"

#include <optional>

#include "CaptureModule/sources/Identifier.h"

namespace scm::sources {

ValidationOutcome validationOutcome(const sc::ShareableContent& content,
                                    std::string_view sourceId) {
  // Without trimming, " 1" is reported as an invalid format, although source resolution would read
  // it as display 1.
  const std::optional<std::uint32_t> value =
      parseIdentifier(cleanDisplayIdentifier(sourceId, /*trim=*/false));
  if (!value) return {false, "Invalid ID format: " + std::string(sourceId)};
  const std::string number = std::to_string(*value);
  std::string available;
  for (const sc::DisplayRef& display : content.displays) {
    if (display->displayID == *value) return {true, "Display " + number + " found"};
    // The list is only used when no display matches; with displays 1 and 2 it reads "1, 2", and
    // with none it stays empty.
    if (!available.empty()) available += ", ";
    available += std::to_string(display->displayID);
  }
  return {false, "Display " + number + " not found. Available: " + available};
}

ValidationOutcome validationFailure(const rt::Error& error) {
  return {false, "Error: " + error.localizedDescription()};
}

}  // namespace scm::sources
