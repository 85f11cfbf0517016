/*
 * Checks the ordering and threading promises of the main, serial and global queues. The serial
 * cases share a helper that submits numbered blocks, waits for the last and returns the order and
 * thread they ran on. The concurrent case makes one block wait for another, and the last test
 * posts through a queue's asio executor.
 */
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/dispatch/Semaphore.h"
#include "tests/support/Waiting.h"

namespace scm::dispatch {
namespace {

using test::kBound;

// Submits `count` blocks to the queue, each appending its number; returns what ran, in order,
// once the last one has, together with whether each ran on the main thread.
struct Recorded {
  std::vector<int> order;
  std::vector<bool> onMain;
};

// The last block signals completion, which means all are finished just because a serial queue runs
// them in order; on a concurrent queue earlier blocks could still be pending.
Recorded submitNumbered(Queue& queue, int count) {
  // The blocks copy these shared pointers, so if the wait below times out and this function
  // returns, late blocks still write to live memory.
  auto record = std::make_shared<Recorded>();
  auto mutex = std::make_shared<std::mutex>();
  auto running = std::make_shared<std::atomic<int>>(0);
  auto overlapped = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<Semaphore>(0);
  for (int i = 0; i < count; ++i) {
    queue.async([=] {
      // fetch_add returns the previous count, so anything but 0 means another block is still
      // between its increment and decrement.
      if (running->fetch_add(1) != 0) overlapped->store(true);
      {
        std::lock_guard lock(*mutex);
        record->order.push_back(i);
        record->onMain.push_back(isMainThread());
      }
      running->fetch_sub(1);
      if (i == count - 1) done->release();
    });
  }
  EXPECT_TRUE(done->try_acquire_for(kBound));
  EXPECT_FALSE(overlapped->load()) << "a serial queue ran two blocks at once";
  // Needed for the timeout path, where blocks may still be appending while the record is copied.
  std::lock_guard lock(*mutex);
  return *record;
}

TEST(DispatchQueueTest, MainQueueRunsBlocksOneAtATimeInOrderOnTheMainThread) {
  Recorded record = submitNumbered(mainQueue(), 200);
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(record.order, expected);
  EXPECT_EQ(record.onMain, std::vector<bool>(200, true));
  EXPECT_FALSE(isMainThread());
}

TEST(DispatchQueueTest, SerialQueueRunsBlocksOneAtATimeInOrderOffTheMainThread) {
  auto queue = makeSerialQueue("ScreenCaptureManager.SampleBufferQueue");
  EXPECT_EQ(queue->label(), "ScreenCaptureManager.SampleBufferQueue");
  Recorded record = submitNumbered(*queue, 200);
  std::vector<int> expected(200);
  for (int i = 0; i < 200; ++i) expected[i] = i;
  EXPECT_EQ(record.order, expected);
  EXPECT_EQ(record.onMain, std::vector<bool>(200, false));
}

TEST(DispatchQueueTest, GlobalQueueRunsBlocksConcurrently) {
  // The first block can only finish once the second has started beside it.
  Semaphore secondStarted(0);
  Semaphore bothDone(0);
  std::atomic<bool> sawSecond{false};
  globalQueue().async([&] {
    // The wait is bounded, so a queue that ran blocks one by one would leave sawSecond false
    // instead of hanging the test.
    sawSecond = secondStarted.try_acquire_for(kBound);
    bothDone.release();
  });
  globalQueue().async([&] {
    secondStarted.release();
    bothDone.release();
  });
  // One acquire per block: both must be done before the locals they capture by reference go away.
  ASSERT_TRUE(bothDone.try_acquire_for(kBound));
  ASSERT_TRUE(bothDone.try_acquire_for(kBound));
  EXPECT_TRUE(sawSecond);
}

TEST(DispatchQueueTest, ExecutorsRunWorkWhereTheQueueDoes) {
  Semaphore done(0);
  // A plain bool is enough, since it is written before the release and read after the matching
  // acquire.
  bool onMain = false;
  asio::post(mainQueue().executor(), [&] {
    onMain = isMainThread();
    done.release();
  });
  ASSERT_TRUE(done.try_acquire_for(kBound));
  EXPECT_TRUE(onMain);
}

}  // namespace
}  // namespace scm::dispatch
