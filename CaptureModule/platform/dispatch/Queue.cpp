// The three kinds of dispatch queue. The main queue and the worker pool are process-wide and
// deliberately never destroyed: work may still be queued or running while the process exits,
// and tearing an executor down under it (or joining a thread blocked on it) would crash or
// hang the exit.

#include "CaptureModule/platform/dispatch/Queue.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <thread>
#include <utility>

#include "CaptureModule/platform/tasks/Immortal.h"
#include "CaptureModule/platform/tasks/QuietPipes.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::dispatch {
namespace {

using tasks::Immortal;

thread_local bool onMainQueueThread = false;

// Serviced by one dedicated thread, started with the first use. The work guard keeps run()
// from returning when the queue is momentarily empty.
class MainQueue final : public Queue {
 public:
  MainQueue() : guard_(asio::make_work_guard(context_)) {
    std::thread([this] {
      tasks::blockSigpipeInThisThread();
      onMainQueueThread = true;
      context_.run();
    }).detach();
  }

  void async(std::function<void()> work) override { asio::post(context_, std::move(work)); }
  asio::any_io_executor executor() const override { return executor_; }
  const std::string& label() const override { return label_; }
  // Asio supports poll_one from inside a handler of the same io_context: handlers queued
  // privately by the outer one are moved to the shared queue first.
  std::size_t runReady(std::size_t limit) {
    std::size_t ran = 0;
    while (ran < limit && context_.poll_one() != 0) ++ran;
    return ran;
  }

 private:
  // No single-thread concurrency hint: with it, work posted from inside a handler waits on a
  // queue private to that handler, and a nested poll_one (runReady) that runs such work counts
  // it as finished without its start having been counted, which can bring the count to zero
  // and stop the main queue for good. Without the hint every post is counted where it is made.
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::any_io_executor executor_{context_.get_executor()};
  std::string label_{"com.apple.main-thread"};
};

// Concurrent: every block goes straight to the worker pool.
class GlobalQueue final : public Queue {
 public:
  void async(std::function<void()> work) override { asio::post(tasks::pool(), std::move(work)); }
  asio::any_io_executor executor() const override { return tasks::pool().get_executor(); }
  const std::string& label() const override { return label_; }

 private:
  std::string label_{"com.apple.root.default-qos"};
};

// One block at a time, in submission order, on the worker pool.
class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label) : label_(std::move(label)) {}

  void async(std::function<void()> work) override { asio::post(strand_, std::move(work)); }
  asio::any_io_executor executor() const override { return strand_; }
  const std::string& label() const override { return label_; }

 private:
  tasks::Strand strand_{tasks::makeStrand()};
  std::string label_;
};

}  // namespace

Queue& mainQueue() {
  static Immortal<MainQueue> queue;
  return queue.value;
}

bool isMainThread() { return onMainQueueThread; }

std::size_t runMainQueueReadyWork(std::size_t limit) {
  if (!onMainQueueThread) return 0;
  auto& queue = static_cast<MainQueue&>(mainQueue());
  return queue.runReady(limit);
}

Queue& globalQueue() {
  static Immortal<GlobalQueue> queue;
  return queue.value;
}

std::shared_ptr<Queue> makeSerialQueue(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

}  // namespace scm::dispatch
