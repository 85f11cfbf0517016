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

}  // namespace scm::test
