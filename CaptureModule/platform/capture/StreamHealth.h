#pragma once
// What a capture stream tells of its own health while it runs: how often its source changed
// (or its idle rule said a frame was due), how many frames it handed on or dropped and why,
// whether its worker is stuck in one frame, and how often its audio had to reconnect.
//
// Owned by the stream (Stream::health()); the stream counts as it works and its consumer reads
// a snapshot at any time and says when it is done with a handed-over frame. Every method is a
// few atomic operations: thread-safe, no lock, cheap enough for every frame.
//
// The stream counts a change before it counts what became of it (a frame handed over or
// dropped); a snapshot that shows a frame then also shows the change it came from, so a
// consumer never takes a change that was already answered for one still open.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace scm::sc {

class StreamHealth {
 public:
  struct Snapshot {
    std::uint64_t sourceChanges = 0;  // changes heard, or frames the idle rule made due
    std::uint64_t framesHandedOver = 0;
    std::uint64_t framesConsumed = 0;        // handed-over frames the consumer is done with
    std::uint64_t droppedNoFreeBuffer = 0;   // every buffer held, the consumer up to date
    std::uint64_t droppedHostTooSlow = 0;    // every buffer held, frames still undelivered
    std::uint64_t droppedPace = 0;           // changes folded into a later frame (the rate cap)
    std::uint64_t audioReconnects = 0;       // the system audio came back after a loss
    std::chrono::nanoseconds busyFor{0};     // how long the worker has been on one frame; 0: idle
    // Frames the source offered: handed over or dropped.
    std::uint64_t framesProduced() const {
      return framesHandedOver + droppedNoFreeBuffer + droppedHostTooSlow + droppedPace;
    }
  };

  // --- The stream's side ---
  void noteSourceChange() { sourceChanges_.fetch_add(1, std::memory_order_relaxed); }
  void noteFrameHandedOver() { handedOver_.fetch_add(1, std::memory_order_release); }
  // A frame was due but every buffer was still held. While frames handed over are still
  // waiting for the consumer the host is behind; otherwise whoever holds the buffers keeps
  // them (or the pool is too small for how long frames are held).
  void noteNoFreeBuffer() {
    const std::uint64_t consumed = consumed_.load(std::memory_order_relaxed);
    if (handedOver_.load(std::memory_order_relaxed) > consumed)
      hostTooSlow_.fetch_add(1, std::memory_order_release);
    else
      noFreeBuffer_.fetch_add(1, std::memory_order_release);
  }
  void notePaced(std::uint64_t changes = 1) {
    paced_.fetch_add(changes, std::memory_order_release);
  }
  // Brackets the work on one frame (reading the source, converting it). A worker held up
  // inside (a server that does not answer) shows as busyFor growing.
  void noteWorkBegan() {
    busySince_.store(std::chrono::steady_clock::now().time_since_epoch().count() | 1,
                     std::memory_order_relaxed);
  }
  void noteWorkEnded() { busySince_.store(0, std::memory_order_relaxed); }
  void noteAudioReconnect() { audioReconnects_.fetch_add(1, std::memory_order_relaxed); }

  // --- The consumer's side ---
  // Once for every handed-over screen sample, whether it reached the host or was dropped.
  void noteFrameConsumed() { consumed_.fetch_add(1, std::memory_order_relaxed); }

  Snapshot snapshot() const {
    Snapshot s;
    // What became of changes first, the changes last (see above).
    s.framesHandedOver = handedOver_.load(std::memory_order_acquire);
    s.droppedNoFreeBuffer = noFreeBuffer_.load(std::memory_order_acquire);
    s.droppedHostTooSlow = hostTooSlow_.load(std::memory_order_acquire);
    s.droppedPace = paced_.load(std::memory_order_acquire);
    s.sourceChanges = sourceChanges_.load(std::memory_order_relaxed);
    s.framesConsumed = consumed_.load(std::memory_order_relaxed);
    s.audioReconnects = audioReconnects_.load(std::memory_order_relaxed);
    if (const std::int64_t since = busySince_.load(std::memory_order_relaxed)) {
      const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      s.busyFor = std::chrono::steady_clock::duration(now > since ? now - since : 0);
    }
    return s;
  }

 private:
  std::atomic<std::uint64_t> sourceChanges_{0}, handedOver_{0}, consumed_{0}, noFreeBuffer_{0},
      hostTooSlow_{0}, paced_{0}, audioReconnects_{0};
  std::atomic<std::int64_t> busySince_{0};  // steady-clock ticks (never 0 while busy); 0: idle
};

}  // namespace scm::sc
