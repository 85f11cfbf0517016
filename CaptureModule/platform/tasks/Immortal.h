#pragma once
// Storage for process-wide services that must outlive every task: the value is constructed in
// place and its destructor never runs, so detached tasks, timers and queued blocks that still
// hold it while the process exits never find it destroyed, and exit never waits for a thread
// that is running a task that never ends.

#include <utility>

namespace scm::tasks {

template <typename T>
union Immortal {
  template <typename... Args>
  explicit Immortal(Args&&... args) : value(std::forward<Args>(args)...) {}
  ~Immortal() {}
  T value;
};

}  // namespace scm::tasks
