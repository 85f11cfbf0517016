/*
 * Keeps a short, mutex-guarded history of changed regions: note() adds to it and trims it, since()
 * merges a span of it into one region. A gap in the span yields nothing, because a partial region
 * would leave stale parts in the buffer being updated.
 */
#include "CaptureModule/delivery/FrameChanges.h"

#include <set>

namespace scm::delivery {

FrameChanges& FrameChanges::shared() {
  static FrameChanges changes;
  return changes;
}

void FrameChanges::note(std::uint64_t run, std::uint64_t number, frames::Region changed) {
  std::lock_guard lock(mutex_);
  for (Frame& f : frames_)
    if (f.run == run && f.number == number) {  // told again (a second record of the sample)
      f.changed = std::move(changed);
      return;
    }
  frames_.push_back(Frame{run, number, std::move(changed)});
  // At most kFramesKept frames of each of the kRunsKept newest runs.
  std::set<std::uint64_t> runs;
  std::size_t ofThisRun = 0;
  for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
    runs.insert(it->run);
    if (it->run == run) ++ofThisRun;
  }
  // Frames leave only from the front, so a run's ninth frame can also push out older frames of
  // other runs.
  while (!frames_.empty() && (ofThisRun > kFramesKept || runs.size() > kRunsKept)) {
    const std::uint64_t oldest = frames_.front().run;
    if (oldest == run) --ofThisRun;
    frames_.pop_front();
    bool stillThere = false;
    for (const Frame& f : frames_) stillThere = stillThere || f.run == oldest;
    if (!stillThere) runs.erase(oldest);
  }
}

std::optional<frames::Region> FrameChanges::since(std::uint64_t run, std::uint64_t from,
                                                  std::uint64_t to) const {
  if (from >= to || to - from > kFramesKept) return std::nullopt;
  std::lock_guard lock(mutex_);
  frames::Region changed;
  std::uint64_t found = 0;
  for (const Frame& f : frames_)
    if (f.run == run && f.number > from && f.number <= to) {
      changed.add(f.changed);
      ++found;
    }
  // note() holds one entry per frame number, so the count proves the span complete: 3 to 6 needs
  // frames 4, 5 and 6.
  if (found != to - from) return std::nullopt;
  return changed;
}

}  // namespace scm::delivery
