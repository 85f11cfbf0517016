#pragma once
// Error objects (NSError) and how failures travel inside the module: operations throw a
// Failure that carries the Error object; the manager hands that same object to the host.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "CaptureModule/platform/runtime/Value.h"

namespace scm::rt {

inline constexpr std::string_view kLocalizedDescriptionKey = "NSLocalizedDescription";

class Error : public Object {
 public:
  Error(std::string domain, std::int64_t code, Dictionary userInfo = {});

  std::string_view className() const override { return "NSError"; }
  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const Dictionary& userInfo() const { return userInfo_; }

  // The message under NSLocalizedDescription; without one, the platform's generic text
  // "The operation couldn’t be completed. (<domain> error <code>.)".
  std::string localizedDescription() const;
  // Error Domain=<domain> Code=<code> "<localized description>" UserInfo={k=v, ...}
  // (the UserInfo part only when there is user information).
  std::string description() const override;

 private:
  std::string domain_;
  std::int64_t code_;
  Dictionary userInfo_;
};

using ErrorRef = std::shared_ptr<const Error>;

// An error with one entry, the message under NSLocalizedDescription.
ErrorRef makeError(std::string domain, std::int64_t code, std::string message);

// The exception that carries an Error through coroutines and callbacks.
class Failure : public std::exception {
 public:
  explicit Failure(ErrorRef error);
  const ErrorRef& error() const { return error_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  ErrorRef error_;
  std::string what_;
};

[[noreturn]] void raise(ErrorRef error);

// The platform's standard error bridging: a Failure yields its own Error object unchanged;
// a cancelled operation yields domain "Swift.CancellationError" code 1; any other exception
// an Error of domain "std.exception" whose localized description is what() says.
ErrorRef errorFrom(std::exception_ptr failure);
// True when the exception is the cancellation of a task (a cancelled sleep or wait).
bool isCancellation(std::exception_ptr failure);

}  // namespace scm::rt
