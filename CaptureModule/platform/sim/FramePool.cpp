/*
 * Hands out pixel buffers from a fixed set of reusable slots. Acquiring claims a free slot under
 * the slot lock, draws into it without that lock, and wraps it in a buffer whose storage pointer
 * owns a lease; the last reference to that storage frees the slot. Packed frames are copied from
 * one cached scene, tracked by version numbers, while planar frames are patterned in place.
 */
#include "CaptureModule/platform/sim/FramePool.h"

#include <algorithm>
#include <cstring>

namespace scm::sim {

namespace {
// Rounds up to a multiple of 64: a 1366-pixel row of 4-byte pixels grows from 5464 to 5504 bytes,
// while 7680 stays as it is.
std::size_t padRow(std::size_t bytes) { return (bytes + 63) / 64 * 64; }
}  // namespace

// Owned jointly by the pool and its leases, so a frame that outlives the pool still has its memory
// and a flag to clear.
struct FramePool::Slots {
  std::mutex mutex;
  // Each slot's bytes are allocated on first use, so an idle slot costs no picture memory.
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> bytes;
  std::vector<bool> inUse;
};

// Marks its slot free when the last frame made from it goes away.
struct FramePool::Lease {
  Lease(std::shared_ptr<Slots> slots, std::size_t index) : slots(std::move(slots)), index(index) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    std::lock_guard lock(slots->mutex);
    slots->inUse[index] = false;
  }

  std::shared_ptr<Slots> slots;
  std::size_t index;
};

FramePool::FramePool(std::size_t width, std::size_t height, std::uint32_t pixelFormat,
                     std::size_t depth)
    : width_(std::max<std::size_t>(width, 1)),
      height_(std::max<std::size_t>(height, 1)),
      pixelFormat_(pixelFormat),
      planar_(pixelFormat == media::kPixelFormat420v || pixelFormat == media::kPixelFormat420f),
      slots_(std::make_shared<Slots>()) {
  if (planar_) {
    media::Plane luma{width_, height_, padRow(width_), 0};
    // Chroma is halved in both directions, rounding up, with two bytes per sample pair. For 5 by 3
    // pixels, luma takes 3 rows of 64 bytes, and chroma takes 2 rows of 64 from offset 192, 320
    // bytes in total.
    std::size_t chromaWidth = (width_ + 1) / 2;
    std::size_t chromaHeight = (height_ + 1) / 2;
    media::Plane chroma{chromaWidth, chromaHeight, padRow(chromaWidth * 2),
                        luma.bytesPerRow * luma.height};
    planes_ = {luma, chroma};
    bytesPerRow_ = luma.bytesPerRow;
    size_ = chroma.offset + chroma.bytesPerRow * chroma.height;
  } else {
    bytesPerRow_ = padRow(width_ * 4);
    size_ = bytesPerRow_ * height_;
  }
  depth = std::max<std::size_t>(depth, 1);
  slots_->bytes.resize(depth);
  slots_->inUse.assign(depth, false);
  // Version 0 matches no painted scene, as the first paint makes it 1, so each packed slot gets a
  // copy on first use.
  slotVersions_.assign(depth, 0);
}

std::size_t FramePool::depth() const { return slots_->inUse.size(); }

media::PixelBufferRef FramePool::acquire(std::uint64_t frame, const scene::World& world,
                                         const sc::ContentFilter* filter) {
  std::size_t index = 0;
  bool fresh = false;
  {
    std::lock_guard lock(slots_->mutex);
    auto free = std::find(slots_->inUse.begin(), slots_->inUse.end(), false);
    if (free == slots_->inUse.end()) return nullptr;
    *free = true;
    index = static_cast<std::size_t>(free - slots_->inUse.begin());
    if (!slots_->bytes[index]) {
      slots_->bytes[index] = std::make_unique<std::vector<std::uint8_t>>(size_);
      fresh = true;
    }
  }
  // The slot is ours alone until its lease ends, so it is written without the lock.
  std::vector<std::uint8_t>& bytes = *slots_->bytes[index];
  if (planar_) {
    if (fresh) fill(bytes);
    mark(bytes, frame);
  } else {
    // The picture must come before the frame number, or a fresh copy would overwrite it.
    show(index, bytes, world, filter);
    scene::markFrame(frame, bytes.data(), width_);
  }

  auto lease = std::make_shared<Lease>(slots_, index);
  // The pointer shares ownership of the lease but points at the bytes, so no separate release call
  // is needed.
  std::shared_ptr<std::vector<std::uint8_t>> storage(lease, &bytes);
  if (planar_)
    return std::make_shared<media::PixelBuffer>(width_, height_, pixelFormat_, planes_,
                                                std::move(storage));
  return std::make_shared<media::PixelBuffer>(width_, height_, pixelFormat_, bytesPerRow_,
                                              std::move(storage));
}

void FramePool::fill(std::vector<std::uint8_t>& bytes) const {
  // A gradient by rows: cheap to write, and frames of different rows differ visibly.
  std::size_t rows = bytes.size() / bytesPerRow_;
  // Both planes have the same padded row length, so this loop covers the chroma rows too.
  for (std::size_t r = 0; r < rows; ++r)
    std::memset(bytes.data() + r * bytesPerRow_, static_cast<int>((r * 31) & 0xFF), bytesPerRow_);
}

void FramePool::mark(std::vector<std::uint8_t>& bytes, std::uint64_t frame) const {
  // One row changes per frame, and the first bytes carry the frame number.
  std::size_t row = static_cast<std::size_t>(frame % height_);
  std::memset(bytes.data() + row * bytesPerRow_, static_cast<int>(frame & 0xFF), bytesPerRow_);
  // Written after the row, so that the number survives when the changed row is row 0. Frame 300 at
  // height 200 changes row 100 to the value 44.
  std::size_t n = std::min(sizeof frame, bytes.size());
  std::memcpy(bytes.data(), &frame, n);
}

void FramePool::show(std::size_t index, std::vector<std::uint8_t>& bytes, const scene::World& world,
                     const sc::ContentFilter* filter) {
  std::lock_guard lock(sceneMutex_);
  // The filter is compared by address, so an equal filter in another object causes a repaint.
  if (sceneVersion_ == 0 || world != sceneWorld_ || filter != sceneFilter_) {
    scene_.resize(size_);
    scene::paint(world, filter, width_, height_, scene_.data(), bytesPerRow_);
    sceneWorld_ = world;
    sceneFilter_ = filter;
    ++sceneVersion_;
  }
  if (slotVersions_[index] != sceneVersion_) {
    std::memcpy(bytes.data(), scene_.data(), size_);
    slotVersions_[index] = sceneVersion_;
  }
}

}  // namespace scm::sim
