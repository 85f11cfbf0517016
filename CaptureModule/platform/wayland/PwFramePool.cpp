/*
 * Hands out pixel memory by slot and takes it back through reference counting. acquire() marks a
 * slot used and wraps its memory in a Lease that the returned pixel buffer keeps alive; the
 * Lease's destructor clears the mark. Pool and leases share one Slots object, so a late release
 * still finds its mutex and flags.
 */
#include "CaptureModule/platform/wayland/PwFramePool.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace scm::wayland {

struct PwFramePool::Slots {
  std::mutex mutex;
  std::vector<std::shared_ptr<std::vector<std::uint8_t>>> memory;
  std::vector<std::uint64_t> layouts;
  // Packed bits: flags of different slots can share a word, so each access needs the mutex.
  std::vector<bool> inUse;
};

// Frees its slot when the last reference to the buffer made over it goes away.
struct PwFramePool::Lease {
  Lease(std::shared_ptr<Slots> slots, std::size_t index,
        std::shared_ptr<std::vector<std::uint8_t>> memory)
      : slots(std::move(slots)), index(index), memory(std::move(memory)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    std::lock_guard lock(slots->mutex);
    slots->inUse[index] = false;
  }

  std::shared_ptr<Slots> slots;
  std::size_t index;
  std::shared_ptr<std::vector<std::uint8_t>> memory;
};

PwFramePool::PwFramePool(int width, int height, int depth)
    : width_(std::max(width, 1)), height_(std::max(height, 1)), slots_(std::make_shared<Slots>()) {
  // Like the sizes, a depth below 1 becomes 1: 0 x 0 with depth 0 gives one slot of 4 bytes.
  const auto count = static_cast<std::size_t>(std::max(depth, 1));
  slots_->memory.resize(count);
  // Not resized later, so a Frame's layout pointer holds while its lease keeps the Slots.
  slots_->layouts.assign(count, 0);
  slots_->inUse.assign(count, false);
}

bool PwFramePool::hasFree() const {
  std::lock_guard lock(slots_->mutex);
  return std::find(slots_->inUse.begin(), slots_->inUse.end(), false) != slots_->inUse.end();
}

PwFramePool::Frame PwFramePool::acquire(std::optional<std::size_t> prefer) {
  std::size_t index = 0;
  std::shared_ptr<std::vector<std::uint8_t>> memory;
  {
    std::lock_guard lock(slots_->mutex);
    auto free = std::find(slots_->inUse.begin(), slots_->inUse.end(), false);
    if (free == slots_->inUse.end()) return {};
    index = static_cast<std::size_t>(free - slots_->inUse.begin());
    // A preferred slot that is out of range or held leaves the first free one chosen.
    if (prefer && *prefer < slots_->inUse.size() && !slots_->inUse[*prefer]) index = *prefer;
    slots_->inUse[index] = true;
    if (!slots_->memory[index])
      slots_->memory[index] = std::make_shared<std::vector<std::uint8_t>>(
          bytesPerRow() * static_cast<std::size_t>(height_));
    memory = slots_->memory[index];
  }
  // The slot is ours alone until its lease ends, so its layout is written without the lock.
  std::uint64_t* layout = &slots_->layouts[index];
  std::uint8_t* pixels = memory->data();
  const std::size_t size = memory->size();
  auto lease = std::make_shared<Lease>(slots_, index, std::move(memory));
  // Aliasing pointer: it points at the pixels but owns the lease, so the last copy to go frees the
  // slot.
  std::shared_ptr<std::uint8_t> bytes(lease, pixels);
  auto buffer = std::make_shared<media::PixelBuffer>(
      static_cast<std::size_t>(width_), static_cast<std::size_t>(height_),
      media::kPixelFormat32BGRA, bytesPerRow(), std::move(bytes), size);
  return Frame{std::move(buffer), pixels, layout, index};
}

}  // namespace scm::wayland
