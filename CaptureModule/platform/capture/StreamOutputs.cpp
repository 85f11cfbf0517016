/*
 * Keeps a mutex-guarded list of outputs and fans samples out to their queues. A sender takes a
 * copy of the matching entries with of() and passes it to deliver(), which needs no lock.
 * afterDelivered() relies on each queue running its blocks in order.
 */
#include "CaptureModule/platform/capture/StreamOutputs.h"

#include <asio/post.hpp>
#include <atomic>
#include <set>

#include "CaptureModule/platform/tasks/Task.h"

namespace scm::sc {

rt::ErrorRef StreamOutputs::add(std::shared_ptr<StreamOutput> output, std::int64_t type,
                                std::shared_ptr<dispatch::Queue> queue) {
  if (!output) return rt::makeError("SCStreamErrorDomain", -3802, "The stream output is missing.");
  if (!queue)
    return rt::makeError("SCStreamErrorDomain", -3802, "The sample handler queue is missing.");
  std::lock_guard lock(mutex_);
  outputs_.push_back(Output{std::move(output), type, std::move(queue)});
  return nullptr;
}

std::vector<StreamOutputs::Output> StreamOutputs::of(std::int64_t type) const {
  std::lock_guard lock(mutex_);
  std::vector<Output> targets;
  for (auto& o : outputs_)
    if (o.type == type) targets.push_back(o);
  return targets;
}

void StreamOutputs::deliver(const StreamRef& stream, const std::vector<Output>& targets,
                            const media::SampleBufferRef& sample, std::int64_t type) {
  // Each block holds its own references, so stream, output and sample live until the callback has
  // run.
  for (auto& target : targets)
    target.queue->async([stream, output = target.output, sample, type] {
      output->streamDidOutputSampleBuffer(stream, sample, type);
    });
}

void StreamOutputs::afterDelivered(std::function<void()> then) const {
  // Every sample handed over before this call sits in its output's queue ahead of this mark,
  // so `then` runs after the last of them has been delivered.
  std::set<dispatch::Queue*> seen;
  std::vector<std::shared_ptr<dispatch::Queue>> queues;
  {
    std::lock_guard lock(mutex_);
    // Outputs sharing a queue need one mark between them.
    for (auto& output : outputs_)
      if (seen.insert(output.queue.get()).second) queues.push_back(output.queue);
  }
  if (queues.empty()) {
    // Posting keeps `then` off the caller's stack even with no outputs.
    asio::post(tasks::pool(), std::move(then));
    return;
  }
  // The count is complete before any mark is queued, so an early mark cannot finish alone. Three
  // outputs on two queues start it at 2; the marks' fetch_sub calls return 2, then 1, and only the
  // latter moves `then` out and posts it.
  auto remaining = std::make_shared<std::atomic<std::size_t>>(queues.size());
  auto shared = std::make_shared<std::function<void()>>(std::move(then));
  for (auto& queue : queues)
    queue->async([remaining, shared] {
      if (remaining->fetch_sub(1) == 1) asio::post(tasks::pool(), std::move(*shared));
    });
}

}  // namespace scm::sc
