/*
 * Lends out pixel buffers backed by a fixed set of slots, and records for each slot which parts of
 * its old picture are out of date. acquire() claims a slot under the mutex, makes its segment if
 * it has none yet, and ties the claim to a Lease that the buffer's memory pointer owns. Each Lease
 * shares ownership of the slot state, so a release after the pool's destruction still finds the
 * mutex and flag it needs.
 */
#include "CaptureModule/platform/x11/SegmentPool.h"

#include <algorithm>

namespace scm::x11 {

struct SegmentPool::Slots {
  std::mutex mutex;
  std::vector<std::shared_ptr<ShmSegment>> segments;
  std::vector<History> histories;  // the production thread's; sized once
  std::vector<bool> inUse;
};

// Frees its slot when the last reference to the buffer made over it goes away.
struct SegmentPool::Lease {
  Lease(std::shared_ptr<Slots> slots, std::size_t index, std::shared_ptr<ShmSegment> segment)
      : slots(std::move(slots)), index(index), segment(std::move(segment)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    std::lock_guard lock(slots->mutex);
    slots->inUse[index] = false;
  }

  std::shared_ptr<Slots> slots;
  std::size_t index;
  std::shared_ptr<ShmSegment> segment;
};

SegmentPool::SegmentPool(std::shared_ptr<XConnection> connection, std::size_t width,
                         std::size_t height, std::size_t depth)
    : connection_(std::move(connection)),
      width_(std::max<std::size_t>(width, 1)),
      height_(std::max<std::size_t>(height, 1)),
      slots_(std::make_shared<Slots>()) {
  depth = std::max<std::size_t>(depth, 1);
  slots_->segments.resize(depth);
  // Not resized again, so the History pointers that acquire() hands out stay valid while the slots
  // live.
  slots_->histories.resize(depth);
  slots_->inUse.assign(depth, false);
}

bool SegmentPool::hasFree() const {
  std::lock_guard lock(slots_->mutex);
  return std::find(slots_->inUse.begin(), slots_->inUse.end(), false) != slots_->inUse.end();
}

SegmentPool::Frame SegmentPool::acquire(bool* useShm) {
  std::size_t index = 0;
  std::shared_ptr<ShmSegment> segment;
  {
    std::lock_guard lock(slots_->mutex);
    auto free = std::find(slots_->inUse.begin(), slots_->inUse.end(), false);
    if (free == slots_->inUse.end()) return {};
    index = static_cast<std::size_t>(free - slots_->inUse.begin());
    segment = slots_->segments[index];
    *free = true;
  }
  // The slot is already claimed, so the segment can be made without the lock and releases on other
  // threads need not wait.
  if (!segment) {
    try {
      segment = ShmSegment::make(connection_, bytesPerRow() * height_, useShm);
    } catch (...) {
      // No Lease exists yet to give the claim back; without this the slot would stay taken for
      // good.
      std::lock_guard lock(slots_->mutex);
      slots_->inUse[index] = false;
      throw;
    }
    std::lock_guard lock(slots_->mutex);
    slots_->segments[index] = segment;
  }
  // Histories are the production thread's alone, so they are used without the lock.
  History* history = &slots_->histories[index];
  ShmSegment* memory = segment.get();
  auto lease = std::make_shared<Lease>(slots_, index, std::move(segment));
  // Aliasing pointer: it points at the pixels but counts references to the Lease, so dropping the
  // last copy frees the slot.
  std::shared_ptr<std::uint8_t> bytes(lease, memory->data());
  auto buffer = std::make_shared<media::PixelBuffer>(width_, height_, media::kPixelFormat32BGRA,
                                                     bytesPerRow(), std::move(bytes),
                                                     bytesPerRow() * height_);
  return Frame{std::move(buffer), memory, history};
}

namespace {
// Past this many rectangles a buffer's history is merged into fewer, larger ones: a buffer
// held long gathers every change made meanwhile.
constexpr std::size_t kMostStaleRects = 32;
constexpr std::size_t kMergedStaleRects = 16;
constexpr std::int64_t kStaleSlack = 4096;
}  // namespace

void SegmentPool::noteChange(const frames::Region& changed) {
  if (changed.empty()) return;
  for (History& history : slots_->histories) {
    // The next frame rewrites all of this buffer, so single changes add nothing.
    if (history.whole) continue;
    history.stale.add(changed);
    // 32 rectangles are kept as they are; a 33rd triggers the merge.
    if (history.stale.rects().size() > kMostStaleRects)
      history.stale.simplify(kMergedStaleRects, kStaleSlack);
  }
}

void SegmentPool::forgetAll() {
  for (History& history : slots_->histories) {
    history.whole = true;
    history.stale.clear();
  }
}

}  // namespace scm::x11
