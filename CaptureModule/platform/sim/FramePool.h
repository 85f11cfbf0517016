#pragma once
// The pixel buffers a simulated stream fills, as a capture service keeps them: a fixed number
// of buffers (the stream's queue depth), each reused once nobody holds a frame made from it.
// Rows are padded to 64 bytes like the service's. BGRA buffers show the scene (SimScene.h):
// it is painted once per world change and copied into each buffer once, after which a frame
// only rewrites its frame number in the first pixels, so a 4K stream costs little. Planar
// buffers hold a gradient, filled once, with one row and the first bytes changed per frame.
// Thread-safe; a buffer handed out keeps the pool's memory alive, even past the pool.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "CaptureModule/platform/media/PixelBuffer.h"
#include "CaptureModule/platform/sim/SimScene.h"

namespace scm::sim {

class FramePool {
 public:
  FramePool(std::size_t width, std::size_t height, std::uint32_t pixelFormat, std::size_t depth);

  // A buffer holding frame number `frame` of what `filter` shows of `world`, or null when
  // every buffer is still held.
  media::PixelBufferRef acquire(std::uint64_t frame, const scene::World& world,
                                const sc::ContentFilter* filter);

  std::size_t depth() const;
  std::size_t bytesPerRow() const { return bytesPerRow_; }

 private:
  struct Slots;
  struct Lease;

  void fill(std::vector<std::uint8_t>& bytes) const;
  void mark(std::vector<std::uint8_t>& bytes, std::uint64_t frame) const;
  // Brings a slot's picture up to the scene of `world` (painted anew if the world changed).
  void show(std::size_t index, std::vector<std::uint8_t>& bytes, const scene::World& world,
            const sc::ContentFilter* filter);

  std::size_t width_;
  std::size_t height_;
  std::uint32_t pixelFormat_;
  bool planar_;
  std::size_t bytesPerRow_;  // of the first plane
  std::vector<media::Plane> planes_;
  std::size_t size_;
  std::shared_ptr<Slots> slots_;

  std::mutex sceneMutex_;            // guards the fields below
  std::vector<std::uint8_t> scene_;  // the picture every BGRA slot copies
  scene::World sceneWorld_;
  const sc::ContentFilter* sceneFilter_ = nullptr;  // compared only, never followed
  std::uint64_t sceneVersion_ = 0;                  // 0: not painted yet
  std::vector<std::uint64_t> slotVersions_;         // the scene version each slot holds
};

}  // namespace scm::sim
