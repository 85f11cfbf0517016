/*
 * Checks the verdict and the exact message given for a display identifier against a made-up
 * display list, and the message given when fetching that list fails.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CaptureModule/sources/Validation.h"

namespace scm::sources {
namespace {

// Displays differ only by id; the size is the same for each.
sc::ShareableContent withDisplays(std::vector<std::uint32_t> ids) {
  sc::ShareableContent content;
  for (auto id : ids)
    content.displays.push_back(std::make_shared<sc::Display>(id, 800, 600, sys::Rect{}));
  return content;
}

TEST(ValidationTest, AnswersForEveryKindOfIdentifier) {
  // "1:05" yields 15, as ":0" is dropped even mid-string. 4294967296 is one past the 32-bit
  // maximum and counts as malformed, not as a missing display, while a leading sign is accepted.
  const struct {
    std::vector<std::uint32_t> displays;
    std::string id;
    ValidationOutcome expected;
  } cases[] = {
      {{1}, "screen:1", {true, "Display 1 found"}},
      {{1}, "display:1:0", {true, "Display 1 found"}},
      {{2, 15}, "1:05", {true, "Display 15 found"}},
      {{1}, " 1", {false, "Invalid ID format:  1"}},
      {{1}, "1\n", {false, "Invalid ID format: 1\n"}},
      {{1}, "", {false, "Invalid ID format: "}},
      {{1}, "window:7", {false, "Invalid ID format: window:7"}},
      {{1, 2}, "3", {false, "Display 3 not found. Available: 1, 2"}},
      {{}, "3", {false, "Display 3 not found. Available: "}},
      {{1}, "4294967296", {false, "Invalid ID format: 4294967296"}},
      {{4294967295u}, "+4294967295", {true, "Display 4294967295 found"}},
      {{0}, "-0", {true, "Display 0 found"}},
  };
  for (const auto& c : cases) {
    // Quotes make leading spaces and line breaks visible in a failure message.
    SCOPED_TRACE("id '" + c.id + "'");
    EXPECT_EQ(validationOutcome(withDisplays(c.displays), c.id), c.expected);
  }
}

TEST(ValidationTest, AFailedFetchGivesOnlyItsLocalizedDescription) {
  auto error = rt::makeError("SCStreamErrorDomain", -3801, "The user declined TCCs");
  // Neither the error's domain nor its code may appear in the text.
  EXPECT_EQ(validationFailure(*error), (ValidationOutcome{false, "Error: The user declined TCCs"}));
}

}  // namespace
}  // namespace scm::sources
