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

  void giveBack(std::unique_ptr<rt::Bytes> bytes, Tag tag) {
    std::unique_lock lock(mutex);
    if (idle.size() < maxIdle) {
      idle.push_back(Idle{std::move(bytes), tag});
      return;
    }
    lock.unlock();
    // Freed outside the lock: releasing a frame-sized block may be slow.
  }

  const std::size_t maxIdle;
  mutable std::mutex mutex;
  struct Idle {
    std::unique_ptr<rt::Bytes> bytes;
    Tag tag;
  };
  std::vector<Idle> idle;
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
  std::unique_ptr<rt::Bytes> bytes = take(size, 0, nullptr);
  bytes->clear();
  return Lease(core_, std::move(bytes), Tag{});
}

BytePool::Lease BytePool::acquireForOverwrite(std::size_t size, std::uint64_t run) {
  Tag held;
  std::unique_ptr<rt::Bytes> bytes = take(size, run, &held);
  // Within its capacity; only bytes past what it held are zero-filled (a buffer that held
  // fewer bytes than this holds no frame of the same size, so its tag is dropped).
  if (bytes->size() != size) held = Tag{};
  bytes->resize(size);
  return Lease(core_, std::move(bytes), held);
}

std::unique_ptr<rt::Bytes> BytePool::take(std::size_t size, std::uint64_t run, Tag* held) {
  std::unique_ptr<rt::Bytes> chosen;
  std::vector<Core::Idle> misfits;
  {
    std::lock_guard lock(core_->mutex);
    auto& idle = core_->idle;
    auto fits = [size](const Core::Idle& b) {
      return b.bytes->capacity() >= size && b.bytes->capacity() / 2 <= size;
    };
    auto it = idle.end();
    if (run != 0)
      for (auto candidate = idle.begin(); candidate != idle.end(); ++candidate)
        if (fits(*candidate) && candidate->tag.run == run &&
            (it == idle.end() || candidate->tag.frame > it->tag.frame))
          it = candidate;
    if (it == idle.end()) it = std::find_if(idle.begin(), idle.end(), fits);
    if (it != idle.end()) {
      chosen = std::move(it->bytes);
      if (held) *held = it->tag;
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

BytePool::Lease::Lease(std::shared_ptr<Core> core, std::unique_ptr<rt::Bytes> bytes, Tag held)
    : core_(std::move(core)), bytes_(std::move(bytes)), held_(held) {}

BytePool::Lease::~Lease() {
  // Not published: what it holds is unknown.
  if (bytes_) core_->giveBack(std::move(bytes_), Tag{});
}

rt::Data BytePool::Lease::publish() && {
  // The deleter of published data hands the storage back instead of freeing it.
  struct GiveBack {
    std::shared_ptr<Core> core;
    std::unique_ptr<rt::Bytes> bytes;
    Tag tag;
    void operator()(const rt::Bytes*) { core->giveBack(std::move(bytes), tag); }
  };
  const rt::Bytes* data = bytes_.get();
  return rt::Data(data, GiveBack{std::move(core_), std::move(bytes_), tag_});
}

}  // namespace scm::delivery
