// The shared worker pool. Created on first use and never destroyed: detached tasks, timers and
// queued blocks may still hold it while the process exits, and joining its threads there could
// hang the exit on a task that never ends.

#include <algorithm>
#include <thread>
#include <utility>

#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/tasks/Immortal.h"
#include "CaptureModule/platform/tasks/QuietPipes.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::tasks {
namespace {


std::size_t poolSize() { return std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

}  // namespace

asio::thread_pool& pool() {
  static Immortal<asio::thread_pool>* workers = [] {
    SigpipeBlockedScope quiet;  // the workers start with it and keep it
    static Immortal<asio::thread_pool> instance(poolSize());
    return &instance;
  }();
  return workers->value;
}

Strand makeStrand() { return asio::make_strand(pool().get_executor()); }

void logEscapedFailure(std::exception_ptr failure) {
  rt::log("Unhandled task failure: " + rt::errorFrom(std::move(failure))->description());
}

}  // namespace scm::tasks
