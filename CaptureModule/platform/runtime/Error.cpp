/*
 * Builds error objects, renders them as text and converts between them and C++ exceptions. raise()
 * wraps an Error in a Failure, and errorFrom() takes it out again at the other end, turning
 * foreign exceptions into Errors on the way.
 */
#include "CaptureModule/platform/runtime/Error.h"

#include <system_error>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace scm::rt {
namespace {

// How user information is written inside an error's description: strings bare, other values
// in their default text form.
std::string userInfoValue(const Value& value) {
  if (const std::string* s = value.string()) return *s;
  return value.description();
}

}  // namespace

Error::Error(std::string domain, std::int64_t code, Dictionary userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {}

std::string Error::localizedDescription() const {
  auto it = userInfo_.find(kLocalizedDescriptionKey);
  if (it != userInfo_.end()) {
    // A value under this key that is not a string falls through to the generic text.
    if (const std::string* s = it->second.string()) return *s;
  }
  return "The operation couldn\u2019t be completed. (" + domain_ + " error " +
         std::to_string(code_) + ".)";
}

// For example, domain "D", code 3 and message "busy" give: Error Domain=D Code=3 "busy"
// UserInfo={NSLocalizedDescription=busy}.
std::string Error::description() const {
  std::string text = "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" +
                     localizedDescription() + "\"";
  if (!userInfo_.empty()) {
    text += " UserInfo={";
    bool first = true;
    for (const auto& [key, value] : userInfo_) {
      if (!first) text += ", ";
      first = false;
      text += key + "=" + userInfoValue(value);
    }
    text += "}";
  }
  return text;
}

ErrorRef makeError(std::string domain, std::int64_t code, std::string message) {
  Dictionary info;
  info.emplace(std::string(kLocalizedDescriptionKey), std::move(message));
  return std::make_shared<const Error>(std::move(domain), code, std::move(info));
}

// what_ reads the member error_, already set because it is declared first; the parameter has been
// moved from by then. Building the text here leaves what() nothing that could throw.
Failure::Failure(ErrorRef error)
    : error_(std::move(error)), what_(error_ ? error_->description() : "nil error") {}

void raise(ErrorRef error) { throw Failure(std::move(error)); }

bool isCancellation(std::exception_ptr failure) {
  if (!failure) return false;
  try {
    // An exception_ptr can only be examined by throwing it again and catching it by type.
    std::rethrow_exception(failure);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The order of the handlers matters: Failure and asio::system_error both derive from
// std::exception, so the general handler would swallow them if it came first.
ErrorRef errorFrom(std::exception_ptr failure) {
  if (!failure) return nullptr;
  try {
    std::rethrow_exception(failure);
  } catch (const Failure& f) {
    // A Failure may carry a null Error; a substitute is made so that null is returned only when
    // there was no exception.
    if (f.error()) return f.error();
    return makeError("std.exception", 0, "nil error");
  } catch (const asio::system_error& e) {
    // No user information is attached, so its localized description is the generic text ending in
    // "(Swift.CancellationError error 1.)".
    if (e.code() == asio::error::operation_aborted)
      return std::make_shared<const Error>("Swift.CancellationError", 1);
    return makeError("std.system_error", e.code().value(), e.what());
  } catch (const std::exception& e) {
    return makeError("std.exception", 0, e.what());
  } catch (...) {
    return makeError("std.exception", 0, "unknown exception");
  }
}

}  // namespace scm::rt
