#pragma once
// A plain PipeWire video consumer for the harness, its tests, the benchmark's reference side
// and the portal dialog's driver (never the module): one stream of a screencast node, BGRx or
// BGRA, whose newest frame is kept as a packed copy (the crop region only, for window streams).
// Owned by one thread; frames arrive on its own PipeWire thread loop and are handed over under
// a mutex.
//
// - Connects to a portal's fd (OpenPipeWireRemote), or to the PipeWire socket of a runtime folder.
// - Buffers without picture (size 0, cursor-only updates) are skipped.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "programs/harness/Pattern.h"

namespace scm::harness {

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgra;  // rows of width × 4 bytes
  std::chrono::steady_clock::time_point received;
  Bgra at(int x, int y) const {
    const std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

class PipeWireFrames {
 public:
  // `fd` (taken over) from OpenPipeWireRemote, or -1 for the socket in `runtimeDir`. Throws
  // when PipeWire cannot be reached.
  PipeWireFrames(int fd, const std::string& runtimeDir, std::uint32_t node);
  ~PipeWireFrames();
  PipeWireFrames(const PipeWireFrames&) = delete;
  PipeWireFrames& operator=(const PipeWireFrames&) = delete;

  // The first frame that arrives after this call, or nothing if none came within `bound`.
  std::optional<Picture> nextFrame(std::chrono::milliseconds bound);
  // The newest frame so far, if any (a still screen sends no new one).
  std::optional<Picture> latest() const;
  // How many frames with a picture have arrived so far.
  std::uint64_t framesReceived() const;
  // A stream error PipeWire reported, if any.
  std::string error() const;

  struct State;  // shared with the loop's callbacks

 private:
  void release();
  std::unique_ptr<State> state_;
};

}  // namespace scm::harness
