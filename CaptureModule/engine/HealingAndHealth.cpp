// What every capture keeps beside its stream for healing and for the host's health figures:
// how its stream was made, the figures, the notices, and the watchdog's own loop. The
// watchdog's checks and restarts are in StallWatchdog.cpp, the following of a window in
// WindowFollowing.cpp.
//
// The watchdog runs on the engine's strand a few times a second for as long as the capture
// that started it runs, in real time whatever the platform clock's scale (its bound is the
// host's, not one of the platform's latencies). It holds the engine only weakly between its
// checks, so it never keeps a released engine alive.

#include <algorithm>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cassert>
#include <utility>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/Healing.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::engine {
namespace {

std::chrono::nanoseconds watchPeriod(double watchdogSeconds) {
  // A quarter of the bound, so that a stall is seen at most a quarter late.
  const auto quarter = std::chrono::duration<double>(watchdogSeconds / 4);
  return std::clamp<std::chrono::nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(quarter),
      std::chrono::milliseconds(25), std::chrono::milliseconds(500));
}

void runWatchdog(const std::shared_ptr<CaptureActor>& engine, std::uint64_t run) {
  auto loop = [weak = std::weak_ptr<CaptureActor>(engine), run]() -> tasks::Task<void> {
    for (;;) {
      std::chrono::nanoseconds period;
      {
        std::shared_ptr<CaptureActor> self = weak.lock();
        if (!self || self->captureRun != run) co_return;
        period = watchPeriod(self->extensions.watchdogSeconds);
      }
      co_await sleepRealFor(period);
      std::shared_ptr<CaptureActor> self = weak.lock();
      if (!self || self->captureRun != run) co_return;
      assert(self->onStrand());
      co_await self->checkForStall();
    }
  };
  tasks::spawnDetached(engine->strand(), std::move(loop));
}

}  // namespace

tasks::Task<void> sleepRealFor(std::chrono::nanoseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

tasks::Task<void> discardStream(sc::StreamRef unwanted) {
  try {
    co_await sc::stopCapture(*unwanted);
  } catch (...) {
  }
}

void CaptureActor::captureStarted(const sc::StreamRef& started, StreamRecipe recipe,
                                  const sc::StreamRef& replaced, bool wasCapturing) {
  assert(onStrand());
  const auto now = std::chrono::steady_clock::now();
  streamRecipe = std::move(recipe);
  watch = StallWatch{};
  watch.lastFrameAt = watch.progressAt = now;
  if (wasCapturing) {
    if (replaced && replaced != started) health.retire(replaced->health().snapshot());
    return;
  }
  ++captureRun;
  health.begin(now);
  replacedByHealing.clear();
  runWatchdog(shared_from_this(), captureRun);
}

void CaptureActor::captureEnded(const sc::StreamRef& lastStream) {
  assert(onStrand());
  health.end(std::chrono::steady_clock::now(),
             lastStream ? lastStream->health().snapshot() : sc::StreamHealth::Snapshot{});
  ++captureRun;
  streamRecipe = StreamRecipe{};
}

bool CaptureActor::admitStreamSample(const sc::StreamRef& from, const media::SampleBuffer& sample,
                                     std::int64_t type) {
  assert(onStrand());
  const bool routed = routingSamples();
  if (type == sc::kStreamOutputScreen) {
    if (from) from->health().noteFrameConsumed();
    if (!routed) {
      health.noteFrameNotRouted();
    } else {
      const auto now = std::chrono::steady_clock::now();
      health.noteFrameDelivered(sample, now);
      watch.lastFrameAt = now;
      watch.restartsWithoutFrame = 0;
    }
  } else if (type == sc::kStreamOutputAudio && routed) {
    health.noteSystemAudio(sample);
  }
  return routed;
}

void CaptureActor::notify(CaptureNoticeKind kind, std::string message) {
  rt::log(message);
  if (!noticeCallback) return;
  dispatch::mainQueue().async(
      [callback = noticeCallback, notice = CaptureNotice{kind, std::move(message)}] {
        callback(notice);
      });
}

tasks::Task<sc::StreamRef> CaptureActor::startStreamFrom(const StreamRecipe& recipe) {
  assert(onStrand());
  if (!recipe.filter || !recipe.configuration)
    fail("No stream to restart");
  sc::StreamRef replacement =
      services().screenCapture->makeStream(recipe.filter, recipe.configuration, outputDelegate);
  for (std::int64_t type : recipe.outputTypes)
    if (rt::ErrorRef error = replacement->addStreamOutput(outputDelegate, type, sampleBufferQueue))
      rt::raise(error);
  co_await sc::startCapture(*replacement);
  assert(onStrand());
  co_return replacement;
}

void CaptureActor::takeReplacement(sc::StreamRef replacement) {
  assert(onStrand());
  sc::StreamRef old = std::exchange(stream, std::move(replacement));
  if (old) {
    health.retire(old->health().snapshot());
    std::erase_if(replacedByHealing, [](const std::weak_ptr<sc::Stream>& s) { return s.expired(); });
    replacedByHealing.push_back(old);
  }
  const auto now = std::chrono::steady_clock::now();
  watch.lastFrameAt = watch.progressAt = now;
  watch.produced = watch.changes = 0;
  watch.reconnectsHeard = 0;
}

}  // namespace scm::engine
