#include "CaptureModule/delivery/BytePool.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace scm::delivery {

struct BytePool::Core {
  explicit Core(std::size_t max) : maxIdle(max) {}

  void giveBack(std::unique_ptr<rt::Bytes> bytes) {
    std::unique_lock lock(mutex);
    if (idle.size() < maxIdle) {
      idle.push_back(std::move(bytes));
      return;
    }
    lock.unlock();
    // Freed outside the lock: releasing a frame-sized block may be slow.
  }

  const std::size_t maxIdle;
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<rt::Bytes>> idle;
};

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// A new buffer with room for `size` bytes. Its pages are not touched yet, so a frame-sized
// one can still be asked to take huge pages: fewer page-table walks for every copy into it.
std::unique_ptr<rt::Bytes> makeBuffer(std::size_t size) {
  auto bytes = std::make_unique<rt::Bytes>();
  bytes->reserve(size);
  if (size >= 2 * kHugePage) {
    const auto start = reinterpret_cast<std::uintptr_t>(bytes->data());
    const std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage;
    const std::uintptr_t last = (start + size) / kHugePage * kHugePage;
    // Advice only: where the system has no huge pages the buffer simply keeps small ones.
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  return bytes;
}

}  // namespace

BytePool::BytePool(std::size_t maxIdle) : core_(std::make_shared<Core>(maxIdle)) {}

BytePool& BytePool::shared() {
  static BytePool pool;
  return pool;
}

BytePool::Lease BytePool::acquire(std::size_t size) {
  std::unique_ptr<rt::Bytes> bytes = take(size);
  bytes->clear();
  return Lease(core_, std::move(bytes));
}

BytePool::Lease BytePool::acquireForOverwrite(std::size_t size) {
  std::unique_ptr<rt::Bytes> bytes = take(size);
  bytes->resize(size);  // within its capacity; only bytes past what it held are zero-filled
  return Lease(core_, std::move(bytes));
}

std::unique_ptr<rt::Bytes> BytePool::take(std::size_t size) {
  std::unique_ptr<rt::Bytes> chosen;
  std::vector<std::unique_ptr<rt::Bytes>> misfits;
  {
    std::lock_guard lock(core_->mutex);
    auto& idle = core_->idle;
    auto fits = [size](const std::unique_ptr<rt::Bytes>& b) {
      return b->capacity() >= size && b->capacity() / 2 <= size;
    };
    auto it = std::find_if(idle.begin(), idle.end(), fits);
    if (it != idle.end()) {
      chosen = std::move(*it);
      idle.erase(it);
    } else {
      misfits = std::move(idle);
      idle.clear();
    }
  }
  misfits.clear();  // outside the lock, as in giveBack
  if (!chosen) chosen = makeBuffer(size);
  return chosen;
}

std::size_t BytePool::idleCount() const {
  std::lock_guard lock(core_->mutex);
  return core_->idle.size();
}

BytePool::Lease::Lease(std::shared_ptr<Core> core, std::unique_ptr<rt::Bytes> bytes)
    : core_(std::move(core)), bytes_(std::move(bytes)) {}

BytePool::Lease::~Lease() {
  if (bytes_) core_->giveBack(std::move(bytes_));
}

rt::Data BytePool::Lease::publish() && {
  // The deleter of published data hands the storage back instead of freeing it.
  struct GiveBack {
    std::shared_ptr<Core> core;
    std::unique_ptr<rt::Bytes> bytes;
    void operator()(const rt::Bytes*) { core->giveBack(std::move(bytes)); }
  };
  const rt::Bytes* data = bytes_.get();
  return rt::Data(data, GiveBack{std::move(core_), std::move(bytes_)});
}

}  // namespace scm::delivery
