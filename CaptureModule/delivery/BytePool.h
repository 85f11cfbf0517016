#pragma once
// BytePool: recycles the byte buffers of video frame records. Once handed out, a record's
// bytes belong to the host (shared, immutable rt::Data) for as long as it keeps them; when
// its last reference goes, the storage comes back here instead of to the allocator. A steady
// capture therefore cycles through the same few buffers: no large allocation, no fresh pages
// to fault in and no zero-filling per frame. Frame-sized buffers are asked to be backed by
// huge pages where the system offers them, which makes copying into them cheaper.
//
// A buffer may carry a tag that says what it holds (a frame of a run of frames), so that a
// writer that knows what changed since can bring a returned buffer up to date instead of
// filling it anew; acquireForOverwrite() prefers the newest returned buffer of a given run.
//
// Thread-safe: buffers are taken on the engine's strand and come back on whichever thread
// the host drops them. Buffers out on loan keep the pool's shared state alive, so a record
// may outlive the pool it came from.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "CaptureModule/platform/runtime/Value.h"

namespace scm::delivery {

class BytePool {
  struct Core;

 public:
  // Keeps at most `maxIdle` returned buffers; more are freed.
  explicit BytePool(std::size_t maxIdle = 4);
  BytePool(const BytePool&) = delete;
  BytePool& operator=(const BytePool&) = delete;

  // The pool shared by the record builders of the process.
  static BytePool& shared();

  // What a buffer holds: frame `frame` of run `run`; run 0: nothing known.
  struct Tag {
    std::uint64_t run = 0, frame = 0;
  };

  // A writable buffer on loan from the pool, until it is published as data.
  class Lease {
   public:
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) noexcept = default;
    ~Lease();

    // Empty, with room for at least the requested bytes; filling it within that room never
    // reallocates.
    rt::Bytes& bytes() { return *bytes_; }
    // What the buffer held when it was handed out (its bytes, for acquireForOverwrite()), and
    // what it is to be known for once returned.
    const Tag& heldTag() const { return held_; }
    void setTag(Tag tag) { tag_ = tag; }
    // The filled buffer as shared immutable data; its storage returns to the pool when the
    // last reference is dropped.
    rt::Data publish() &&;

   private:
    friend class BytePool;
    Lease(std::shared_ptr<Core> core, std::unique_ptr<rt::Bytes> bytes, Tag held);
    std::shared_ptr<Core> core_;
    std::unique_ptr<rt::Bytes> bytes_;
    Tag held_;
    Tag tag_;
  };

  // A buffer for `size` bytes: a returned one whose capacity fits (at least `size`, at most
  // twice that), else a new one. Returned buffers that no longer fit are freed, since the
  // frame size they served has changed.
  Lease acquire(std::size_t size);
  // The same, but the buffer already holds `size` bytes whose values are unspecified (a
  // recycled buffer keeps what it held): for a writer that overwrites every byte, which so
  // saves a pass over the buffer. Among the buffers that fit, the one that holds the newest
  // frame of `run` is taken when there is one (its heldTag() says so).
  Lease acquireForOverwrite(std::size_t size, std::uint64_t run = 0);

  // Buffers waiting to be reused.
  std::size_t idleCount() const;

 private:
  // A returned buffer that fits `size`, else a new one with room for it.
  std::unique_ptr<rt::Bytes> take(std::size_t size, std::uint64_t run, Tag* held);
  std::shared_ptr<Core> core_;
};

}  // namespace scm::delivery
