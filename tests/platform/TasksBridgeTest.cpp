/*
 * Checks how callback-style calls and continuations hand their outcome to a waiting coroutine.
 * Callbacks are fired from foreign threads, inline during the start, or not at all, and the waiter
 * must still come back on its own executor with a value or a failure. The continuation tests send
 * several outcomes, in sequence or in a race, and expect the first alone to arrive. Each test
 * spawns the coroutine with a future and blocks on that future for the result.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/tasks/Bridge.h"
#include "CaptureModule/platform/tasks/Continuation.h"
#include "CaptureModule/platform/tasks/Task.h"
#include "tests/support/Outcome.h"
#include "tests/support/Waiting.h"

namespace scm::tasks {
namespace {

using test::kBound;

using test::await;
using test::Outcome;
using test::outcomeOf;

// A platform stand-in that answers each call later from a thread of its own.
class ForeignThreads {
 public:
  // Joins without taking mutex_, so no call to run may still be in progress here. The tests await
  // their future first, and the object is declared before the state its threads use, so it is
  // still intact while they finish.
  ~ForeignThreads() {
    for (auto& t : threads_) t.join();
  }
  void run(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(work));
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

struct Resumed {
  std::tuple<int, std::string> arguments;
  bool onStrand;
};

TEST(TasksBridgeTest, ACompletionFromAForeignThreadResumesTheWaiterOnItsStrand) {
  ForeignThreads platform;
  auto strand = makeStrand();
  auto future = asio::co_spawn(
      strand,
      [&]() -> Task<Resumed> {
        auto arguments = co_await awaitCallback<int, std::string>(
            [&](auto callback) { platform.run([callback] { callback(7, "done"); }); });
        co_return Resumed{arguments, strand.running_in_this_thread()};
      },
      asio::use_future);
  auto resumed = await(std::move(future));
  EXPECT_EQ(resumed.arguments, std::make_tuple(7, std::string("done")));
  EXPECT_TRUE(resumed.onStrand);
}

TEST(TasksBridgeTest, ACompletionCalledDuringTheStartDoesNotResumeTheWaiterInline) {
  // The platform answers at once, inside the call; the waiter still resumes through its
  // executor, after the call has returned.
  auto strand = makeStrand();
  auto future = asio::co_spawn(
      strand,
      [&]() -> Task<bool> {
        bool startReturned = false;
        bool resumedAfterStart = false;
        co_await awaitCallback<>([&](auto callback) {
          callback();
          startReturned = true;
        });
        // Had the callback resumed the coroutine inline, this line would run before the start
        // function returned and would read false.
        resumedAfterStart = startReturned;
        co_return resumedAfterStart&& strand.running_in_this_thread();
      },
      asio::use_future);
  EXPECT_TRUE(await(std::move(future)));
}

TEST(TasksBridgeTest, TheMainQueueWaiterResumesOnTheMainThread) {
  ForeignThreads platform;
  auto future = asio::co_spawn(
      dispatch::mainQueue().executor(),
      [&]() -> Task<bool> {
        // The callback fires on a thread owned by the platform object, so the check below can only
        // hold if the resumption moved to the main queue's executor.
        co_await awaitCallback<int>(
            [&](auto callback) { platform.run([callback] { callback(1); }); });
        co_return dispatch::isMainThread();
      },
      asio::use_future);
  EXPECT_TRUE(await(std::move(future)));
}

TEST(TasksBridgeTest, APlatformThatDropsTheCallbackFailsTheWaiter) {
  // The callback is destroyed uncalled when this lambda returns. With no copy left to answer, the
  // waiter must fail with the abandoned-continuation error instead of waiting forever.
  auto dropping = [](auto callback) { (void)callback; };
  auto outcome = await(
      asio::co_spawn(makeStrand(), outcomeOf(awaitCallback<int>(dropping)), asio::use_future));
  EXPECT_FALSE(outcome.value.has_value());
  EXPECT_EQ(outcome.what, AbandonedContinuation().what());
}

TEST(TasksBridgeTest, CancellingTheWaiterAsksThePlatformAndWaitsForItsAnswer) {
  ForeignThreads platform;
  auto strand = makeStrand();
  std::function<void(int)> pendingCallback;
  std::atomic<bool> started{false};
  std::atomic<bool> cancelOnStrand{false};
  asio::cancellation_signal cancel;
  auto start = [&](auto callback) {
    // The copy keeps the wait pending after the start returns; without it the callback would count
    // as dropped. It is written and later read on the strand, so it needs no lock.
    pendingCallback = callback;
    started = true;
  };
  auto onCancel = [&] {
    cancelOnStrand = strand.running_in_this_thread();
    // The platform answers its cancellation later, from its own thread.
    platform.run([callback = pendingCallback] { callback(-1); });
  };
  auto future = asio::co_spawn(strand, outcomeOf(awaitCallback<int>(start, onCancel)),
                               asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(test::eventually([&] { return started.load(); }));
  // A cancellation signal is not thread-safe, so it is emitted on the strand that runs the
  // coroutine using its slot.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto outcome = await(std::move(future));
  // Cancelling does not end the wait by itself: the waiter gets an ordinary value, the -1 that the
  // platform sends in reply, and not an error.
  ASSERT_TRUE(outcome.value.has_value()) << outcome.what;
  EXPECT_EQ(*outcome.value, std::make_tuple(-1));
  EXPECT_TRUE(cancelOnStrand);
}

// Which outcomes a continuation receives, in order, and what its waiter must see.
struct Outcomes {
  const char* name;
  std::vector<int> sequence;  // a value, or -1 for a failure
  // True delivers once the waiting coroutine has started; false delivers the whole sequence before
  // it is spawned, so the continuation has to store the outcome.
  bool waitFirst;
  int expected;  // -1: the failure
};

class ContinuationOutcomeTest : public ::testing::TestWithParam<Outcomes> {};

// Replays the sequence on one continuation. For {3, -1} it resumes with 3 and then fails, and the
// waiter must see 3; for {-1, 4} the failure comes first and the later 4 is ignored.
TEST_P(ContinuationOutcomeTest, OnlyTheFirstOutcomeIsDelivered) {
  const auto& c = GetParam();
  Continuation<int> continuation;
  auto deliver = [&] {
    for (int v : c.sequence) {
      if (v < 0) {
        continuation.fail(std::make_exception_ptr(std::runtime_error("failed")));
      } else {
        continuation.resume(v);
      }
    }
  };
  if (!c.waitFirst) deliver();
  std::atomic<bool> waiting{false};
  auto future = asio::co_spawn(
      makeStrand(),
      [&, waiter = outcomeOf(continuation.wait())]() mutable -> Task<Outcome<int>> {
        // Raised just before the await, so delivery may overlap the suspension; the expected
        // outcome is the same whichever comes first.
        waiting = true;
        co_return co_await std::move(waiter);
      },
      asio::use_future);
  if (c.waitFirst) {
    ASSERT_TRUE(test::eventually([&] { return waiting.load(); }));
    deliver();
  }
  auto outcome = await(std::move(future));
  if (c.expected < 0) {
    EXPECT_FALSE(outcome.value.has_value());
    EXPECT_EQ(outcome.what, "failed");
  } else {
    EXPECT_EQ(outcome.value, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, ContinuationOutcomeTest,
                         ::testing::Values(Outcomes{"ResumedTwiceBeforeTheWait", {1, 2}, false, 1},
                                           Outcomes{"ResumedTwiceDuringTheWait", {1, 2}, true, 1},
                                           Outcomes{"ResumedThenFailed", {3, -1}, true, 3},
                                           Outcomes{"FailedThenResumed", {-1, 4}, false, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ContinuationTest, RacingResumersDeliverExactlyOneValue) {
  // Repeats the race to vary the interleaving. Either value may win, so both are accepted.
  for (int round = 0; round < 50; ++round) {
    Continuation<int> continuation;
    auto future = asio::co_spawn(makeStrand(), continuation.wait(), asio::use_future);
    // Each thread captures its own copy; copies share one state, so resuming through any of them
    // reaches the same waiter.
    std::thread a([continuation] { continuation.resume(1); });
    std::thread b([continuation] { continuation.resume(2); });
    a.join();
    b.join();
    int value = await(std::move(future));
    EXPECT_TRUE(value == 1 || value == 2);
  }
}

TEST(ContinuationTest, TheVoidFormResumesItsWaiterOnItsStrand) {
  Continuation<void> continuation;
  auto strand = makeStrand();
  auto future = asio::co_spawn(
      strand,
      [&, waiter = continuation.wait()]() mutable -> Task<bool> {
        co_await std::move(waiter);
        co_return strand.running_in_this_thread();
      },
      asio::use_future);
  // The join means resume has returned before the result is awaited, and the calling thread is
  // gone by then, so it cannot be what runs the waiter.
  std::thread([continuation] { continuation.resume(); }).join();
  EXPECT_TRUE(await(std::move(future)));
}

}  // namespace
}  // namespace scm::tasks
