#pragma once
// The outputs a real backend's stream delivers to (each with its type and queue), and the two
// things every such stream does with them: hand a sample to each output's queue, and run
// something once every sample handed over so far has been delivered (a stop's completion, a
// fault's delegate call). Owned by the stream; thread-safe (a lock of its own, taken last).

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "CaptureModule/platform/capture/Stream.h"

namespace scm::sc {

class StreamOutputs {
 public:
  struct Output {
    std::shared_ptr<StreamOutput> output;
    std::int64_t type;
    std::shared_ptr<dispatch::Queue> queue;
  };

  // addStreamOutput's checks and registration: null, or the error for a missing part.
  rt::ErrorRef add(std::shared_ptr<StreamOutput> output, std::int64_t type,
                   std::shared_ptr<dispatch::Queue> queue);
  std::vector<Output> of(std::int64_t type) const;
  // Hands `sample` to each target's queue, for `stream`.
  static void deliver(const StreamRef& stream, const std::vector<Output>& targets,
                      const media::SampleBufferRef& sample, std::int64_t type);
  // Runs `then` on the worker pool after every sample already handed to a queue has been
  // delivered.
  void afterDelivered(std::function<void()> then) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Output> outputs_;
};

}  // namespace scm::sc
