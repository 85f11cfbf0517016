#pragma once
// How a task ended, read on the thread where it ran. Failures are not carried to the test
// thread as exceptions: ThreadSanitizer cannot see the uninstrumented reference counting of
// exception objects shared between threads and would report their release as a race.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/tasks/Task.h"
#include "tests/support/Waiting.h"

namespace scm::test {

template <typename T>
struct Outcome {
  std::optional<T> value;
  rt::ErrorRef error;    // the error of an rt::Failure
  std::error_code code;  // the code of a std::system_error
  std::string what;      // what() of any failure
};

template <typename T>
tasks::Task<Outcome<T>> outcomeOf(tasks::Task<T> task) {
  Outcome<T> outcome;
  try {
    outcome.value = co_await std::move(task);
  } catch (const rt::Failure& failure) {
    outcome.error = failure.error();
    outcome.what = failure.what();
  } catch (const std::system_error& e) {
    outcome.code = e.code();
    outcome.what = e.what();
  } catch (const std::exception& e) {
    outcome.what = e.what();
  }
  co_return outcome;
}

// The value of a future that only a hang keeps from being ready within the bound.
template <typename T>
T await(std::future<T> future) {
  if (future.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "the task did not end within the bound";
    std::abort();
  }
  return future.get();
}

// The failure of an operation that a future reports (null on success).
inline rt::ErrorRef failureOf(std::future<void>& future) {
  if (future.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish within the bound";
    std::abort();
  }
  try {
    future.get();
    return nullptr;
  } catch (...) {
    return rt::errorFrom(std::current_exception());
  }
}

// Runs an engine operation on the pool and returns its failure (null on success).
inline rt::ErrorRef failureOf(tasks::Task<void> task) {
  auto future = asio::co_spawn(tasks::pool(), std::move(task), asio::use_future);
  return failureOf(future);
}

}  // namespace scm::test
