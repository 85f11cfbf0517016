/*
 * Turns a bare message into the module's error: fail() throws what make() builds, and is() later
 * recognises it by dynamic type, not by domain or code.
 */
#include "CaptureModule/engine/RecordingError.h"

namespace scm::engine {
namespace {

rt::Dictionary messageInfo(std::string message) {
  rt::Dictionary info;
  info.emplace(std::string(rt::kLocalizedDescriptionKey), std::move(message));
  return info;
}

}  // namespace

RecordingError::RecordingError(Token, std::string message)
    : rt::Error(std::string(kRecordingDomain), 0, messageInfo(std::move(message))) {}

std::shared_ptr<const RecordingError> RecordingError::make(std::string message) {
  // make_shared cannot call a private constructor, so the constructor is public but takes the
  // private Token.
  return std::make_shared<const RecordingError>(Token{}, std::move(message));
}

bool RecordingError::is(const rt::ErrorRef& error) {
  // A null error gives false, because dynamic_cast of a null pointer yields null.
  return dynamic_cast<const RecordingError*>(error.get()) != nullptr;
}

void fail(std::string message) { rt::raise(RecordingError::make(std::move(message))); }

}  // namespace scm::engine
