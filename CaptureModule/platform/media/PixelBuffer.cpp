/*
 * Describes a picture whose bytes sit either in a shared vector, optionally split into planes, or
 * in a shared raw block. Both base address getters ask dataSize() first, so size and pointer agree
 * on when there are no bytes. Locking only keeps a count; the getters do not check it.
 */
#include "CaptureModule/platform/media/PixelBuffer.h"

namespace scm::media {
namespace {
// kCVReturnError: an unlock without a matching lock.
constexpr std::int32_t kUnbalancedUnlock = -6660;
}  // namespace

PixelBuffer::PixelBuffer(std::size_t width, std::size_t height, std::uint32_t pixelFormat,
                         std::size_t bytesPerRow,
                         std::shared_ptr<std::vector<std::uint8_t>> storage)
    : width_(width),
      height_(height),
      pixelFormat_(pixelFormat),
      bytesPerRow_(bytesPerRow),
      storage_(std::move(storage)) {}

// bytesPerRow_ reads the parameter that planes_ moves from, so the class must declare it before
// planes_.
PixelBuffer::PixelBuffer(std::size_t width, std::size_t height, std::uint32_t pixelFormat,
                         std::vector<Plane> planes,
                         std::shared_ptr<std::vector<std::uint8_t>> storage)
    : width_(width),
      height_(height),
      pixelFormat_(pixelFormat),
      bytesPerRow_(planes.empty() ? 0 : planes.front().bytesPerRow),
      planes_(std::move(planes)),
      storage_(std::move(storage)) {}

// The size is dropped when memory is null; memorySize_ tests the member, so memory_ must be
// initialised first.
PixelBuffer::PixelBuffer(std::size_t width, std::size_t height, std::uint32_t pixelFormat,
                         std::size_t bytesPerRow, std::shared_ptr<std::uint8_t> memory,
                         std::size_t size)
    : width_(width),
      height_(height),
      pixelFormat_(pixelFormat),
      bytesPerRow_(bytesPerRow),
      memory_(std::move(memory)),
      memorySize_(memory_ ? size : 0) {}

std::size_t PixelBuffer::dataSize() const {
  if (memory_) return memorySize_;
  if (!storage_) return 0;
  // Counts from the first plane: 1000 stored bytes with offset 64 give 936. An offset at or past
  // the end gives 0 instead of wrapping.
  std::size_t offset = planes_.empty() ? 0 : planes_.front().offset;
  return offset < storage_->size() ? storage_->size() - offset : 0;
}

std::int32_t PixelBuffer::lockBaseAddress(std::uint32_t) {
  locks_.fetch_add(1);
  return 0;
}

std::int32_t PixelBuffer::unlockBaseAddress(std::uint32_t) {
  // Never let the count go below zero: an extra unlock is reported, not absorbed, so a test
  // that checks the balance sees it.
  int current = locks_.load();
  while (current > 0) {
    // A failed exchange reloads current, so the loop tests for zero again before retrying.
    if (locks_.compare_exchange_weak(current, current - 1)) return 0;
  }
  return kUnbalancedUnlock;
}

const std::uint8_t* PixelBuffer::baseAddress() const {
  // Also rules out null storage, which the last line dereferences.
  if (dataSize() == 0) return nullptr;
  if (memory_) return memory_.get();
  return storage_->data() + (planes_.empty() ? 0 : planes_.front().offset);
}

std::uint8_t* PixelBuffer::mutableBaseAddress() {
  if (dataSize() == 0) return nullptr;
  if (memory_) return memory_.get();
  return storage_->data() + (planes_.empty() ? 0 : planes_.front().offset);
}

}  // namespace scm::media
