/*
 * Covers the life of a work item: it runs at most once, can be cancelled before it starts, and is
 * not interrupted once running. Delayed submission is tested with it, for both the deadline and
 * the queue used. Tests that use delays install a time scale first, and semaphores mark the points
 * at which results may be read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/dispatch/Semaphore.h"
#include "CaptureModule/platform/dispatch/WorkItem.h"
#include "CaptureModule/platform/tasks/Clock.h"
#include "tests/support/Waiting.h"

namespace scm::dispatch {
namespace {

using namespace std::chrono_literals;
using test::kBound;

TEST(DispatchWorkItemTest, RunsAtMostOnceEvenWhenSubmittedTwice) {
  tasks::ScopedTimeScale scale(0.01);
  std::atomic<int> runs{0};
  auto item = std::make_shared<WorkItem>([&] { ++runs; });
  auto queue = makeSerialQueue("once");
  asyncAfter(*queue, 10ms, item);
  asyncAfter(*queue, 20ms, item);
  Semaphore sentinel(0);
  // Due after both submissions on the same serial queue, so once it has run, both have had their
  // turn and the count is final.
  asyncAfter(*queue, 100ms, std::make_shared<WorkItem>([&] { sentinel.release(); }));
  ASSERT_TRUE(sentinel.try_acquire_for(kBound));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(item->perform());
  EXPECT_EQ(runs, 1);
}

// perform returns whether this call ran the work, so adding the two results must give 1: one
// thread gets true, the other false. Repeating the race gives the threads many chances to collide.
TEST(DispatchWorkItemTest, ConcurrentPerformsRunTheWorkOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> runs{0};
    WorkItem item([&] { ++runs; });
    std::atomic<int> ran{0};
    std::thread a([&] { ran += item.perform(); });
    std::thread b([&] { ran += item.perform(); });
    a.join();
    b.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ran, 1);
  }
}

TEST(DispatchWorkItemTest, CancelledBeforeItStartsNeverRuns) {
  tasks::ScopedTimeScale scale(0.01);
  std::atomic<bool> ran{false};
  auto item = std::make_shared<WorkItem>([&] { ran = true; });
  auto queue = makeSerialQueue("cancel");
  asyncAfter(*queue, 50ms, item);
  item->cancel();
  EXPECT_TRUE(item->isCancelled());
  // A later item on the same serial queue runs after the cancelled one's time has come.
  Semaphore sentinel(0);
  asyncAfter(*queue, 200ms, std::make_shared<WorkItem>([&] { sentinel.release(); }));
  ASSERT_TRUE(sentinel.try_acquire_for(kBound));
  EXPECT_FALSE(ran);
  // Cancellation also blocks a direct call, not just the delayed submission.
  EXPECT_FALSE(item->perform());
  EXPECT_FALSE(ran);
}

// The semaphores fix the order: the work signals that it has started, then blocks until cancel has
// been called, so the cancellation is certain to land in the middle of the run.
TEST(DispatchWorkItemTest, CancellingARunningItemDoesNotInterruptIt) {
  Semaphore started(0);
  Semaphore proceed(0);
  Semaphore finished(0);
  auto item = std::make_shared<WorkItem>([&] {
    started.release();
    EXPECT_TRUE(proceed.try_acquire_for(kBound));
    finished.release();
  });
  std::atomic<bool> performed{false};
  globalQueue().async([&, item] { performed = item->perform(); });
  ASSERT_TRUE(started.try_acquire_for(kBound));
  item->cancel();
  EXPECT_TRUE(item->isCancelled());
  proceed.release();
  ASSERT_TRUE(finished.try_acquire_for(kBound));
  // finished is released inside the work, before perform has returned and its result is stored, so
  // the flag has to be polled.
  EXPECT_TRUE(test::eventually([&] { return performed.load(); }));
}

class WorkItemDeadlineTest : public ::testing::TestWithParam<std::chrono::nanoseconds> {};

TEST_P(WorkItemDeadlineTest, NeverRunsBeforeItsDeadline) {
  tasks::ScopedTimeScale scale(0.05);
  const auto delay = GetParam();
  // Taken before submitting, so it can't be later than the real deadline; the delay goes through
  // the same scaling that is in force for the submission.
  const auto earliest = std::chrono::steady_clock::now() + tasks::Clock::scaled(delay);
  std::atomic<std::chrono::steady_clock::time_point> ranAt{};
  Semaphore done(0);
  asyncAfter(globalQueue(), delay, std::make_shared<WorkItem>([&] {
               ranAt = std::chrono::steady_clock::now();
               done.release();
             }));
  ASSERT_TRUE(done.try_acquire_for(kBound));
  EXPECT_GE(ranAt.load(), earliest);
}

// The zero delay covers the edge where the deadline has already come at submission.
INSTANTIATE_TEST_SUITE_P(Delays, WorkItemDeadlineTest, ::testing::Values(0ns, 1ms, 100ms, 1s, 5s));

TEST(DispatchWorkItemTest, DelayedItemRunsOnTheChosenQueue) {
  tasks::ScopedTimeScale scale(0.01);
  std::atomic<bool> onMain{false};
  Semaphore done(0);
  asyncAfter(mainQueue(), 10ms, std::make_shared<WorkItem>([&] {
               onMain = isMainThread();
               done.release();
             }));
  ASSERT_TRUE(done.try_acquire_for(kBound));
  EXPECT_TRUE(onMain);
}

}  // namespace
}  // namespace scm::dispatch
