/*
 * Moves a block in three parts: a plain head up to a 16-byte boundary of the target, 64-byte
 * blocks of non-temporal stores, and a plain tail. Such stores are weakly ordered, so a run of
 * copies is closed by one fence before the bytes are handed on.
 */
#include "CaptureModule/delivery/StreamingCopy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace scm::delivery {

void copyStreaming(void* destination, const void* source, std::size_t size) {
#if defined(__SSE2__)
  auto* to = static_cast<std::uint8_t*>(destination);
  const auto* from = static_cast<const std::uint8_t*>(source);
  // Streaming stores need 16-byte aligned targets: the head up to that goes the plain way.
  const std::size_t head = std::min(size, (16 - reinterpret_cast<std::uintptr_t>(to) % 16) % 16);
  // A target 5 bytes past a boundary gives head = 11, an aligned one 0; a smaller size is copied
  // whole here.
  std::memcpy(to, from, head);
  to += head;
  from += head;
  size -= head;
  for (; size >= 64; size -= 64, to += 64, from += 64) {
    // Only the target was aligned, so the loads must accept any source address.
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
    _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
    _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
  }
  // At most 63 bytes are left.
  std::memcpy(to, from, size);
#else
  std::memcpy(destination, source, size);
#endif
}

void finishStreaming() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

}  // namespace scm::delivery
