/*
 * Races two child coroutines through raceFirst on the pool and checks which result comes back and
 * what became of the other child. The children report into shared logs or flags, which the test
 * body reads once the race's future is ready, or while it is still running. Delays are nominal and
 * run under the fixture's time scale, so a case depends on one delay being clearly shorter than
 * the other. Further cases cover a failing child, a child that won't stop, and cancellation from
 * outside.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <system_error>

#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/tasks/Clock.h"
#include "CaptureModule/platform/tasks/Continuation.h"
#include "CaptureModule/platform/tasks/Race.h"
#include "CaptureModule/platform/tasks/Task.h"
#include "tests/support/Outcome.h"
#include "tests/support/Waiting.h"

namespace scm::tasks {
namespace {

using namespace std::chrono_literals;
using test::kBound;

using test::await;
using test::Outcome;
using test::outcomeOf;

// What a child saw: that it started, and whether its sleep was cut short by cancellation.
struct ChildLog {
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
};

// A child that sleeps (reacting to cancellation) and then yields `value`.
Task<int> sleepThenYield(std::chrono::nanoseconds nominal, int value,
                         std::shared_ptr<ChildLog> child) {
  // Set before the sleep, so a test can wait until both children are running before it cancels
  // them.
  child->started = true;
  try {
    co_await sleepFor(nominal);
  } catch (const std::system_error& e) {
    // The flag is stored before the rethrow, so it is already visible when the child's end reaches
    // the race. Other system errors pass through without marking the child as cancelled.
    if (e.code() == asio::error::operation_aborted) child->cancelled = true;
    throw;
  }
  co_return value;
}

Task<int> sleepThenFail(std::chrono::nanoseconds nominal, rt::ErrorRef error) {
  co_await sleepFor(nominal);
  rt::raise(error);
}

// A child that does not react to cancellation: it ends only when `release` is resumed. It
// notes that it was asked to stop.
Task<int> stubborn(Continuation<int> release, std::shared_ptr<std::atomic<bool>> cancelRequested) {
  // The callback only records the request and does not resume `release`, so the coroutine stays
  // suspended until the test resumes it.
  auto released = release.wait([cancelRequested] { cancelRequested->store(true); });
  co_return co_await std::move(released);
}

class TasksRaceTest : public ::testing::Test {
 protected:
  ScopedTimeScale scale_{0.02};
  std::shared_ptr<ChildLog> first = std::make_shared<ChildLog>();
  std::shared_ptr<ChildLog> second = std::make_shared<ChildLog>();
};

struct ValueRace {
  const char* name;
  std::chrono::milliseconds firstDelay;
  std::chrono::milliseconds secondDelay;
  std::size_t winner;
};

class TasksValueRaceTest : public TasksRaceTest, public ::testing::WithParamInterface<ValueRace> {};

// With OperationFirst, 100 ms meets 2000 ms: index 0 wins with value 1, `second` is marked
// cancelled and `first` is not. TimerFirst mirrors this with index 1 and value 2.
TEST_P(TasksValueRaceTest, FirstValueWinsAndTheLoserIsCancelled) {
  const auto& c = GetParam();
  auto result = await(asio::co_spawn(
      pool(),
      raceFirst(sleepThenYield(c.firstDelay, 1, first), sleepThenYield(c.secondDelay, 2, second)),
      asio::use_future));
  EXPECT_EQ(result.index, c.winner);
  EXPECT_EQ(result.value, c.winner == 0 ? 1 : 2);
  // The loser has ended (cancelled) by the time the race returns.
  EXPECT_EQ(first->cancelled.load(), c.winner == 1);
  EXPECT_EQ(second->cancelled.load(), c.winner == 0);
}

INSTANTIATE_TEST_SUITE_P(Races, TasksValueRaceTest,
                         ::testing::Values(ValueRace{"OperationFirst", 100ms, 2000ms, 0},
                                           ValueRace{"TimerFirst", 2000ms, 500ms, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TasksRaceTest, AFailureFirstBeatsASlowerValueAndIsRethrownUnchanged) {
  auto error = rt::makeError("RecordingDomain", 0, "boom");
  auto outcome = await(asio::co_spawn(
      pool(), outcomeOf(raceFirst(sleepThenFail(100ms, error), sleepThenYield(2000ms, 2, second))),
      asio::use_future));
  EXPECT_FALSE(outcome.value.has_value());
  EXPECT_EQ(outcome.error, error);
  EXPECT_TRUE(second->cancelled);
}

TEST_F(TasksRaceTest, AChildThatIgnoresCancellationHoldsTheRaceUntilItEnds) {
  Continuation<int> release;
  auto cancelRequested = std::make_shared<std::atomic<bool>>(false);
  auto raceReturned = std::make_shared<std::atomic<bool>>(false);
  auto future = asio::co_spawn(
      pool(),
      [&, raceReturned]() -> Task<RaceResult<int>> {
        auto result =
            co_await raceFirst(sleepThenYield(10ms, 1, first), stubborn(release, cancelRequested));
        raceReturned->store(true);
        co_return result;
      },
      asio::use_future);
  // The stop request shows that the first child has already won. The stubborn child is still
  // suspended, so the race must not have returned yet.
  ASSERT_TRUE(test::eventually([&] { return cancelRequested->load(); }));
  EXPECT_FALSE(raceReturned->load());
  // The loser now ends with a value of its own, 2, which must not replace the winner's index 0 and
  // value 1.
  release.resume(2);
  auto result = await(std::move(future));
  EXPECT_EQ(result.index, 0u);
  EXPECT_EQ(result.value, 1);
}

TEST_F(TasksRaceTest, CancellingTheCallerCancelsBothChildren) {
  asio::cancellation_signal cancel;
  auto strand = makeStrand();
  auto future = asio::co_spawn(
      strand, outcomeOf(raceFirst(sleepThenYield(100s, 1, first), sleepThenYield(100s, 2, second))),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Cancelling before both sleeps are under way could end a child that never reaches its catch
  // block, leaving its `cancelled` flag false.
  ASSERT_TRUE(test::eventually([&] { return first->started && second->started; }));
  // Emitted on the caller's own strand, as cancellation must be.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // Waiting here also keeps `cancel` alive until the coroutine bound to its slot has finished.
  auto outcome = await(std::move(future));
  EXPECT_FALSE(outcome.value.has_value());
  EXPECT_EQ(outcome.code, asio::error::operation_aborted);
  EXPECT_TRUE(first->cancelled);
  EXPECT_TRUE(second->cancelled);
}

}  // namespace
}  // namespace scm::tasks
