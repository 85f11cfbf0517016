/*
 * Checks the scalable clock, the sleeps built on it and the logging of failures in detached tasks.
 * A scoped scale shortens nominal durations so the sleep test stays quick, and the previous scale
 * returns when the scope ends. Sleeps run on a strand and report through a future, while the
 * detached task has no future and is observed through the captured log.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <system_error>

#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/tasks/Clock.h"
#include "CaptureModule/platform/tasks/Task.h"
#include "tests/support/Waiting.h"

namespace scm::tasks {
namespace {

using namespace std::chrono_literals;
using test::kBound;

struct Scaling {
  double scale;
  std::chrono::nanoseconds nominal;
  std::chrono::nanoseconds real;
};

class ClockScalingTest : public ::testing::TestWithParam<Scaling> {};

TEST_P(ClockScalingTest, ScalesNominalDurations) {
  const auto& c = GetParam();
  ScopedTimeScale scale(c.scale);
  EXPECT_EQ(Clock::scaled(c.nominal), c.real);
}

// At scale 0.01, 5 s becomes 50 ms. Half a nanosecond comes out as 1 ns, not 0, and a negative
// duration is clamped to 0.
INSTANTIATE_TEST_SUITE_P(
    Durations, ClockScalingTest,
    ::testing::Values(Scaling{1.0, 5s, 5s}, Scaling{0.01, 5s, 50ms}, Scaling{0.5, 1ns, 1ns},
                      Scaling{0.01, 0ns, 0ns}, Scaling{1.0, -1s, 0ns},
                      // Far beyond any timer's reach: saturates rather than overflowing.
                      Scaling{1000.0, std::chrono::nanoseconds::max() / 2,
                              std::chrono::nanoseconds::max()}));

TEST(ClockTest, ScopedTimeScaleRestoresThePreviousScale) {
  const double before = Clock::timeScale();
  {
    ScopedTimeScale scale(0.25);
    EXPECT_EQ(Clock::timeScale(), 0.25);
  }
  EXPECT_EQ(Clock::timeScale(), before);
}

TEST(SleepTest, SleepsAtLeastTheScaledDurationOnTheTasksExecutor) {
  ScopedTimeScale scale(0.02);
  auto strand = makeStrand();
  // Taken before the spawn, so the measured time covers the whole sleep. At scale 0.02 the nominal
  // second lasts 20 ms, and only this lower bound is checked.
  const auto begin = std::chrono::steady_clock::now();
  auto future = asio::co_spawn(
      strand,
      [&]() -> Task<bool> {
        co_await sleepFor(1s);
        co_return strand.running_in_this_thread();
      },
      asio::use_future);
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(future.get());
  EXPECT_GE(std::chrono::steady_clock::now() - begin, Clock::scaled(1s));
}

TEST(SleepTest, CancellationEndsTheSleepWithOperationAborted) {
  auto strand = makeStrand();
  std::atomic<bool> sleeping{false};
  asio::cancellation_signal cancel;
  // The code is read where the sleep ran; the exception stays on that thread.
  auto future = asio::co_spawn(
      strand,
      [&]() -> Task<std::error_code> {
        sleeping = true;
        try {
          // No scale is set in this test, and an hour is far beyond the wait below, so only
          // cancellation can finish it in time.
          co_await sleepFor(1h);
        } catch (const std::system_error& e) {
          co_return e.code();
        }
        // Reached only if the sleep ends normally; the empty code then fails the final comparison.
        co_return std::error_code();
      },
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(test::eventually([&] { return sleeping.load(); }));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  EXPECT_EQ(future.get(), asio::error::operation_aborted);
}

TEST(DetachedTaskTest, AnEscapedFailureIsLogged) {
  // Created before the task is spawned, so its log entry cannot be missed.
  rt::CapturedLog log;
  auto error = rt::makeError("RecordingDomain", 0, "lost");
  spawnDetached(pool().get_executor(), [error]() -> Task<void> {
    rt::raise(error);
    // Makes the lambda a coroutine, so the error is raised inside the spawned task and not by the
    // call that creates it.
    co_return;
  });
  const std::string expected = "Unhandled task failure: " + error->description();
  EXPECT_TRUE(test::eventually([&] {
    auto entries = log.entries();
    return entries.size() == 1 && entries[0] == expected;
  }));
}

}  // namespace
}  // namespace scm::tasks
