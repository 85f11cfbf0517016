#pragma once
// Copies for whole video frames. A frame is several megabytes, far more than the caches hold,
// and its copy is not read again right away, so the copy writes it with non-temporal stores:
// the bytes go to memory without first being read into the cache, which saves a third of the
// memory traffic of a plain memcpy (on x86-64; elsewhere it is memcpy). Callable on any
// thread; the copies are complete and visible once finishStreaming() has returned.

#include <cstddef>

namespace scm::delivery {

// Frames of at least this many bytes are worth a streaming copy; smaller ones stay in cache.
inline constexpr std::size_t kStreamingCopyThreshold = std::size_t{1} << 20;

// Copies `size` bytes; the ranges must not overlap.
void copyStreaming(void* destination, const void* source, std::size_t size);
// Orders every streaming copy made on this thread before whatever the thread does next
// (hands the bytes to another thread, say).
void finishStreaming();

}  // namespace scm::delivery
