#include "CaptureModule/platform/dispatch/WorkItem.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <utility>

#include "CaptureModule/platform/tasks/Clock.h"

namespace scm::dispatch {

WorkItem::WorkItem(std::function<void()> work) : work_(std::move(work)) {}

void WorkItem::cancel() { cancelled_.store(true); }

bool WorkItem::isCancelled() const { return cancelled_.load(); }

bool WorkItem::perform() {
  if (started_.exchange(true)) return false;
  // Checked after claiming the start: a cancel() that returned before this load is seen here,
  // so an item cancelled before it starts never starts; a later cancel() finds it running.
  if (cancelled_.load()) return false;
  work_();
  return true;
}

void asyncAfter(Queue& queue, std::chrono::nanoseconds delay, std::shared_ptr<WorkItem> item) {
  // The timer lives in its own completion handler; the queue's executor (not the queue) is
  // kept, so a serial queue released meanwhile still receives the item.
  auto timer = std::make_shared<asio::steady_timer>(tasks::pool(), tasks::Clock::scaled(delay));
  timer->async_wait([timer, executor = queue.executor(), item = std::move(item)](auto) {
    asio::post(executor, [item] { item->perform(); });
  });
}

}  // namespace scm::dispatch
