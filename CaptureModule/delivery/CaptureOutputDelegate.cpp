#include "CaptureModule/delivery/CaptureOutputDelegate.h"

#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <exception>
#include <utility>

namespace scm::delivery {

// Each callback becomes one job on the engine's strand: a sample's routing, done there at
// once, or a task started there (a stream's stop). Queueing from the platform's (serial)
// queue keeps the jobs in the order the platform delivered the callbacks, and the platform's
// thread does nothing but queue. The job holds its arguments (so the sample outlives the
// callback) and a weak reference to the engine: when the engine has gone by the time the job
// runs, it ends without a trace.

namespace {

// Starts the task from a job queued on the strand. A plain co_spawn would dispatch: the
// platform calls us on a worker-pool thread, where dispatching to an idle strand runs the
// whole task inline, so the platform's queue would wait for the routing and the host's
// callbacks would run on it. Queueing returns at once and keeps the delivery order. It is a
// defer, not a post: from a pool thread the job then goes to that thread's own queue instead
// of waking another thread, which on a busy machine costs tens of microseconds per sample.
// The job holds the engine only weakly until it runs; then the engine's own operation is the
// task (spawned from the strand, it starts at once), holding the engine until it ends.
template <typename Operation>
void handOver(const tasks::Strand& strand, const std::weak_ptr<SampleReceiver>& actor,
              Operation operation) {
  asio::defer(strand, [strand, weak = actor, operation = std::move(operation)]() mutable {
    std::shared_ptr<SampleReceiver> receiver = weak.lock();
    if (!receiver) return;
    tasks::Task<void> task = operation(*receiver);
    asio::co_spawn(strand, std::move(task), [receiver](std::exception_ptr failure) {
      if (failure) tasks::logEscapedFailure(failure);
    });
  });
}

// A sample's routing is synchronous: the job queued on the strand does it itself, without a
// task of its own (a sample every few milliseconds would otherwise cost a coroutine each).
// Queued the same way as handOver, so samples and other callbacks keep their order.
template <typename Routing>
void routeOnStrand(const tasks::Strand& strand, const std::weak_ptr<SampleReceiver>& actor,
                   Routing routing) {
  asio::defer(strand, [weak = actor, routing = std::move(routing)]() mutable {
    std::shared_ptr<SampleReceiver> receiver = weak.lock();
    if (!receiver) return;
    try {
      routing(*receiver);
    } catch (...) {
      tasks::logEscapedFailure(std::current_exception());
    }
  });
}

}  // namespace

CaptureOutputDelegate::CaptureOutputDelegate(tasks::Strand receiverStrand)
    : strand_(std::move(receiverStrand)) {}

void CaptureOutputDelegate::setActor(std::weak_ptr<SampleReceiver> actor) {
  actor_ = std::move(actor);
}

std::shared_ptr<SampleReceiver> CaptureOutputDelegate::actor() const { return actor_.lock(); }

void CaptureOutputDelegate::streamDidStopWithError(const sc::StreamRef&,
                                                   const rt::ErrorRef& error) {
  handOver(strand_, actor_, [error](SampleReceiver& receiver) mutable {
    return receiver.streamDidStop(std::move(error));
  });
}

void CaptureOutputDelegate::streamDidOutputSampleBuffer(const sc::StreamRef& stream,
                                                        const media::SampleBufferRef& sample,
                                                        std::int64_t type) {
  routeOnStrand(strand_, actor_, [stream, sample, type](SampleReceiver& receiver) {
    receiver.deliverStreamSample(stream, sample, type);
  });
}

void CaptureOutputDelegate::captureOutputDidOutputSampleBuffer(
    const sys::CaptureOutputRef& output, const media::SampleBufferRef& sample,
    const sys::CaptureConnectionRef& connection) {
  routeOnStrand(strand_, actor_, [output, sample, connection](SampleReceiver& receiver) {
    receiver.deliverSessionSample(output, sample, connection);
  });
}

}  // namespace scm::delivery
