#include "CaptureModule/delivery/BytePool.h"

#include <algorithm>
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

BytePool::BytePool(std::size_t maxIdle) : core_(std::make_shared<Core>(maxIdle)) {}

BytePool& BytePool::shared() {
  static BytePool pool;
  return pool;
}

BytePool::Lease BytePool::acquire(std::size_t size) {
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
  if (!chosen) {
    chosen = std::make_unique<rt::Bytes>();
    chosen->reserve(size);
  }
  chosen->clear();
  return Lease(core_, std::move(chosen));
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
