/*
 * Follows byte buffers through a pool: a lease lends storage, publishing turns it into shared
 * data, and dropping the last reference returns the storage for reuse. The tests watch this
 * through storage addresses and the idle count.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "CaptureModule/delivery/BytePool.h"

namespace scm::delivery {
namespace {

// The capacity already covers the size, so assign does not reallocate and the published data keeps
// the pool's storage.
rt::Data filled(BytePool& pool, std::size_t size, std::uint8_t value) {
  BytePool::Lease lease = pool.acquire(size);
  EXPECT_TRUE(lease.bytes().empty());
  EXPECT_GE(lease.bytes().capacity(), size);
  lease.bytes().assign(size, value);
  return std::move(lease).publish();
}

TEST(BytePool, ReleasedStorageIsReusedAndHeldStorageIsNot) {
  BytePool pool;
  rt::Data first = filled(pool, 1000, 1);
  rt::Data second = filled(pool, 1000, 2);
  EXPECT_NE(first->data(), second->data());
  const std::uint8_t* firstStorage = first->data();
  // This was the last reference, so the storage goes idle; the address saved above is for
  // comparison only.
  first.reset();
  EXPECT_EQ(pool.idleCount(), 1u);
  rt::Data third = filled(pool, 1000, 3);
  EXPECT_EQ(third->data(), firstStorage);
  EXPECT_EQ(pool.idleCount(), 0u);
  EXPECT_EQ((*second)[999], 2);
}

TEST(BytePool, KeepsAtMostItsLimitAndDropsBuffersOfAnotherSize) {
  BytePool pool(2);
  {
    std::vector<rt::Data> held;
    // Holding all four at once forces four separate buffers, of which the pool of 2 keeps two.
    for (int i = 0; i < 4; ++i) held.push_back(filled(pool, 4096, 0));
  }
  EXPECT_EQ(pool.idleCount(), 2u);
  // A frame size far from the idle buffers' frees them rather than keeping them forever.
  rt::Data small = filled(pool, 100, 0);
  EXPECT_EQ(pool.idleCount(), 0u);
}

TEST(BytePool, AnUnpublishedLeaseGoesBack) {
  BytePool pool;
  { BytePool::Lease lease = pool.acquire(64); }
  EXPECT_EQ(pool.idleCount(), 1u);
}

TEST(BytePool, AnOverwriteLeaseHoldsTheSizeAndReusesStorage) {
  BytePool pool;
  // The data is a temporary that dies with this statement, so its storage is idle again before the
  // next lease.
  const std::uint8_t* storage = filled(pool, 1000, 5)->data();
  BytePool::Lease lease = pool.acquireForOverwrite(900);
  EXPECT_EQ(lease.bytes().size(), 900u);
  EXPECT_EQ(lease.bytes().data(), storage);
  // A frame-sized one, new.
  BytePool::Lease large = pool.acquireForOverwrite(std::size_t{9} << 20);
  EXPECT_EQ(large.bytes().size(), std::size_t{9} << 20);
}

TEST(BytePool, DataOutlivesThePool) {
  rt::Data data;
  {
    BytePool pool;
    data = filled(pool, 32, 7);
  }
  EXPECT_EQ((*data)[31], 7);
}

// Each outer thread joins the inner one, which drops the buffer, before its next round, so at most
// four buffers are out at once.
TEST(BytePool, BuffersComeBackFromOtherThreads) {
  BytePool pool;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&pool] {
      for (int i = 0; i < 50; ++i) {
        rt::Data data = filled(pool, 512, static_cast<std::uint8_t>(i));
        std::thread([d = std::move(data)] { EXPECT_EQ(d->size(), 512u); }).join();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.idleCount(), 4u);
}

}  // namespace
}  // namespace scm::delivery
