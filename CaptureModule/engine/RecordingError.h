#pragma once
// The module's own error: domain "RecordingDomain", code 0, the message as its localized
// description. It can be made only from a message.

#include <memory>
#include <string>

#include "CaptureModule/platform/runtime/Error.h"

namespace scm::engine {

inline constexpr std::string_view kRecordingDomain = "RecordingDomain";

class RecordingError final : public rt::Error {
 public:
  static std::shared_ptr<const RecordingError> make(std::string message);
  // True when the error is a RecordingError.
  static bool is(const rt::ErrorRef& error);

 private:
  struct Token {};

 public:
  RecordingError(Token, std::string message);
};

// Throws a Failure carrying a new RecordingError with the message.
[[noreturn]] void fail(std::string message);

}  // namespace scm::engine
