#pragma once
// Cancellable work items with delayed submission. An item runs at most once, never before its
// deadline; cancelled before it starts, it never starts; cancelling a running item does not
// interrupt it. Delays go through the platform clock (its time scale applies).

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "CaptureModule/platform/dispatch/Queue.h"

namespace scm::dispatch {

class WorkItem {
 public:
  explicit WorkItem(std::function<void()> work);
  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;

  void cancel();
  bool isCancelled() const;
  // Runs the work unless cancelled or already run; returns whether it ran.
  bool perform();

 private:
  std::function<void()> work_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> started_{false};
};

// Submits the item to the queue once `delay` (unscaled; the platform clock scales it) has
// passed.
void asyncAfter(Queue& queue, std::chrono::nanoseconds delay, std::shared_ptr<WorkItem> item);

}  // namespace scm::dispatch
