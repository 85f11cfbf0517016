#pragma once
// Dispatch queues: the main queue (serial, serviced by the one thread the platform calls
// main), labelled serial queues, and the global queue of default quality of service (runs
// work concurrently on the shared worker pool). Every queue also offers an Asio executor, so
// coroutines can be bound to it.

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace scm::dispatch {

class Queue {
 public:
  virtual ~Queue() = default;
  // Submits work without waiting for it; thread-safe.
  virtual void async(std::function<void()> work) = 0;
  virtual asio::any_io_executor executor() const = 0;
  virtual const std::string& label() const = 0;
};

// The main queue; its thread starts with the first use and lives until the process ends.
Queue& mainQueue();
// True on the thread that services the main queue.
bool isMainThread();
// Runs at most `limit` items of the main queue that are ready now and returns how many ran.
// Main thread only: a loop that holds the main thread for a while (a toolkit's modal loop)
// calls it between its own events, so that the main queue's work goes on meanwhile.
std::size_t runMainQueueReadyWork(std::size_t limit);
// The global queue of default quality of service.
Queue& globalQueue();
// A new serial queue with the given label; work runs one item at a time, in order, on the
// worker pool.
std::shared_ptr<Queue> makeSerialQueue(std::string label);

}  // namespace scm::dispatch
