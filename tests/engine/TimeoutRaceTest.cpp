// withTimeout and select: the first outcome wins, the loser is cancelled and awaited.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/engine/WithTimeout.h"
#include "CaptureModule/platform/tasks/Continuation.h"
#include "tests/support/Fixture.h"

namespace scm::engine {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// A nominal duration no test reaches: a side still waiting for it has not been cancelled, and
// the test's bound catches that.
constexpr auto kForever = std::chrono::hours(24 * 365);

// How a task ended, read on the task's own thread (failures are not carried across threads as
// exceptions, which ThreadSanitizer cannot follow).
template <typename T>
struct Outcome {
  std::optional<T> value;
  rt::ErrorRef error;
  std::string message() const { return error ? error->localizedDescription() : "no failure"; }
};

template <typename T>
tasks::Task<Outcome<T>> outcomeOf(tasks::Task<T> task) {
  Outcome<T> outcome;
  try {
    T value = co_await std::move(task);
    outcome.value.emplace(std::move(value));
  } catch (const rt::Failure& failure) {
    outcome.error = failure.error();
  }
  co_return outcome;
}

template <typename T>
Outcome<T> run(tasks::Task<T> task) {
  return runTask(outcomeOf(std::move(task)));
}

// Records the order in which things happened.
class Events {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class TimeoutRaceTest : public test::DesktopTest {
 protected:
  std::shared_ptr<CaptureActor> actor = CaptureActor::create();
};

TEST_F(TimeoutRaceTest, ValueBeforeTheTimerIsReturnedAndTheTimerIsCancelled) {
  auto outcome = run(actor->withTimeout<int>(1e6, []() -> tasks::Task<int> {
    co_await tasks::sleepFor(100ms);
    co_return 7;
  }));
  EXPECT_EQ(outcome.value, 7) << outcome.message();
}

TEST_F(TimeoutRaceTest, VoidOperationCompletes) {
  bool ran = false;
  runTask(actor->withTimeout<void>(1e6, [&ran]() -> tasks::Task<void> {
    ran = true;
    co_return;
  }));
  EXPECT_TRUE(ran);
}

TEST_F(TimeoutRaceTest, TimerFirstFailsWithTheTimeOutErrorAndCancelsTheOperation) {
  auto outcome = run(actor->withTimeout<int>(0.5, []() -> tasks::Task<int> {
    co_await tasks::sleepFor(kForever);  // cooperative: ends with the cancellation
    co_return 1;
  }));
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(RecordingError::is(outcome.error));
  EXPECT_EQ(outcome.message(), "Operation timed out after 0.5 seconds");
}

TEST_F(TimeoutRaceTest, OperationIgnoringCancellationEndsTheRaceOnlyWhenItEnds) {
  Events events;
  tasks::Continuation<int> finish;
  auto operation = [&events, finish]() -> tasks::Task<int> {
    // Waits on whatever the race asks; notes the request.
    std::function<void()> onCancel = [&events] { events.add("cancel"); };
    auto waiting = finish.wait(std::move(onCancel));
    int value = co_await std::move(waiting);
    events.add("operation ended");
    co_return value;
  };
  auto result = asio::co_spawn(tasks::pool(), outcomeOf(actor->withTimeout<int>(0.5, operation)),
                               asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return !events.all().empty(); })) << "timer never won";
  // The timer has won, but the race is not over while the operation runs; the engine is free.
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(test::onStrand(actor, [](CaptureActor& a) { return a.isCapturing; }));
  finish.resume(9);
  ASSERT_EQ(result.wait_for(test::kBound), std::future_status::ready);
  Outcome<int> outcome = result.get();
  EXPECT_FALSE(outcome.value) << "the late value is discarded";
  EXPECT_EQ(outcome.message(), "Operation timed out after 0.5 seconds");
  EXPECT_EQ(events.all(), (std::vector<std::string>{"cancel", "operation ended"}));
}

TEST_F(TimeoutRaceTest, OperationFailureIsRethrownUnchanged) {
  const rt::ErrorRef errors[] = {
      RecordingError::make("Window not found"),
      rt::makeError("SCStreamErrorDomain", -3801, "Failed to get shareable content"),
  };
  for (const rt::ErrorRef& error : errors) {
    auto outcome = run(actor->withTimeout<int>(1.0, [error]() -> tasks::Task<int> {
      rt::raise(error);
      co_return 0;
    }));
    EXPECT_EQ(outcome.error, error) << error->description();
  }
}

TEST_F(TimeoutRaceTest, ZeroSecondsRacesAnImmediateTimer) {
  // Against an operation that waits, the timer wins at once.
  auto waiting = run(actor->withTimeout<int>(0, []() -> tasks::Task<int> {
    co_await tasks::sleepFor(kForever);
    co_return 1;
  }));
  EXPECT_EQ(waiting.message(), "Operation timed out after 0.0 seconds");
  // Against an operation that is done at once, either may win; the race always ends.
  for (int i = 0; i < 20; ++i) {
    auto immediate =
        run(actor->withTimeout<int>(0, []() -> tasks::Task<int> { co_return 3; }));
    if (immediate.value)
      EXPECT_EQ(*immediate.value, 3);
    else
      EXPECT_EQ(immediate.message(), "Operation timed out after 0.0 seconds");
  }
}

TEST_F(TimeoutRaceTest, SecondsOutsideTheConvertibleRangeAreRejectedBeforeTheRace) {
  struct Case {
    double seconds;
    const char* message;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "Invalid timeout: nan seconds"},
      {std::numeric_limits<double>::infinity(), "Invalid timeout: inf seconds"},
      {-std::numeric_limits<double>::infinity(), "Invalid timeout: -inf seconds"},
      {-1e-9, "Invalid timeout: -1e-09 seconds"},  // product exactly -1
      {-2.5, "Invalid timeout: -2.5 seconds"},
      {18446744073.709553, "Invalid timeout: 18446744073.709553 seconds"},  // product 2^64
      {1e300, "Invalid timeout: 1e+300 seconds"},  // product overflows to infinity
  };
  for (const Case& c : cases) {
    bool started = false;
    auto outcome = run(actor->withTimeout<int>(c.seconds, [&started]() -> tasks::Task<int> {
      started = true;
      co_return 1;
    }));
    EXPECT_TRUE(RecordingError::is(outcome.error)) << c.message;
    EXPECT_EQ(outcome.message(), c.message);
    EXPECT_FALSE(started) << c.message;
  }
}

TEST_F(TimeoutRaceTest, SecondsJustInsideTheRangeAreAccepted) {
  // -1e-10 s is -0.1 ns, which truncates to a zero-length timer.
  auto tiny = run(actor->withTimeout<int>(-1e-10, []() -> tasks::Task<int> {
    co_await tasks::sleepFor(kForever);
    co_return 1;
  }));
  EXPECT_EQ(tiny.message(), "Operation timed out after -1e-10 seconds");
  // Timers longer than a sleep can count simply never fire.
  auto huge = run(actor->withTimeout<int>(1.8e10, []() -> tasks::Task<int> { co_return 2; }));
  EXPECT_EQ(huge.value, 2) << huge.message();
}

// Either has no default value, which the test's future needs.
template <typename A, typename B>
Outcome<Either<A, B>> runSelect(RunningTask<A> a, RunningTask<B> b) {
  return run(engine::select(std::move(a), std::move(b)));
}

// select's cases are ordered by the platform clock, at a larger time scale.
class SelectTest : public test::DesktopTest {
 protected:
  SelectTest() : DesktopTest(0.1) {}

  template <typename T>
  RunningTask<T> after(std::chrono::nanoseconds delay, T value, std::string name) {
    return RunningTask<T>::start(tasks::pool().get_executor(),
                                 [this, delay, value, name]() -> tasks::Task<T> {
                                   co_await tasks::sleepFor(delay);
                                   events.add(name);
                                   co_return value;
                                 });
  }
  Events events;
};

TEST_F(SelectTest, ReportsTheFirstValueOnceBothTasksEnded) {
  auto first = runSelect(after(100ms, 1, "a"), after(1s, std::string("x"), "b"));
  events.add("select");
  ASSERT_TRUE(first.value) << first.message();
  ASSERT_TRUE(first.value->isLeft());
  EXPECT_EQ(first.value->leftValue(), 1);
  EXPECT_EQ(events.all(), (std::vector<std::string>{"a", "b", "select"}));

  auto second = runSelect(after(1s, 1, "c"), after(100ms, 2, "d"));
  ASSERT_TRUE(second.value) << second.message();
  EXPECT_EQ(*second.value, (Either<int, int>::right(2)));
}

TEST_F(SelectTest, FirstFailureIsRethrownUnchanged) {
  rt::ErrorRef error = RecordingError::make("b failed");
  auto b = RunningTask<int>::start(tasks::pool().get_executor(), [error]() -> tasks::Task<int> {
    co_await tasks::sleepFor(100ms);
    rt::raise(error);
    co_return 0;
  });
  auto outcome = runSelect(after(1s, 1, "a"), b);
  EXPECT_EQ(outcome.error, error);
  EXPECT_EQ(events.all(), (std::vector<std::string>{"a"})) << "select waited for a";
}

}  // namespace
}  // namespace scm::engine
