#pragma once
// What changed between the recent frames of each run of frames (a capture stream's run), as
// their samples said, so that a record buffer still holding an older frame of the same run
// can be brought up to date by copying only what changed since. Only the last few frames of
// the last few runs are kept: an older buffer is simply filled anew.
//
// Thread-safe (record builders of several engines may share it).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "CaptureModule/platform/frames/Region.h"

namespace scm::delivery {

class FrameChanges {
 public:
  static constexpr std::size_t kFramesKept = 8;
  static constexpr std::size_t kRunsKept = 4;

  // The one the record builders of the process share.
  static FrameChanges& shared();

  // Frame `number` of `run` changed `changed` since frame number − 1.
  void note(std::uint64_t run, std::uint64_t number, frames::Region changed);
  // What changed from frame `from` to frame `to` of `run` (from < to), or nothing when a frame
  // between them is not known.
  std::optional<frames::Region> since(std::uint64_t run, std::uint64_t from,
                                      std::uint64_t to) const;

 private:
  struct Frame {
    std::uint64_t run, number;
    frames::Region changed;
  };
  mutable std::mutex mutex_;
  std::deque<Frame> frames_;  // newest last
};

}  // namespace scm::delivery
