// The stall watchdog's check and restart (CaptureExtensions.h says what the host sees).
//
// A stream is stalled when, for the whole bound, the host got no frame and the stream's
// counts did not move (no frame handed over, none dropped) although its source changed since
// they last moved, or its worker has been on one frame all that time. A host that holds every
// buffer or answers slowly makes the stream drop frames, which moves its counts: that is not a
// stall. A still screen changes nothing: not a stall either.
//
// The restart gives the strand up while the stalled stream stops (at most kStopBound: a stream
// whose worker never answers is left to end on its own, still held until it does) and while
// the new stream starts; after each wait it goes on only if the capture still runs on the
// stalled stream, so a host's stop, start or quality update meanwhile wins.

#include <algorithm>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cassert>
#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/Healing.h"
#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/runtime/Format.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::engine {
namespace {

constexpr auto kStopBound = std::chrono::seconds(1);
constexpr auto kFirstBackOff = std::chrono::milliseconds(250);

std::chrono::nanoseconds boundOf(double seconds) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

// Asks `stream` to stop and waits for its answer, at most `bound`. The stream is held until
// it answers, however late; its answer changes nothing.
tasks::Task<void> stopWithin(sc::StreamRef stream, std::chrono::nanoseconds bound) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, bound);
  stream->stopCapture([timer, executor, stream](rt::ErrorRef) {
    asio::post(executor, [timer] { timer->cancel(); });
  });
  asio::error_code ended;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ended));
}

// What a replacement that is no longer wanted gets: a stop whose answer changes nothing.

}  // namespace

tasks::Task<void> CaptureActor::checkForStall() {
  assert(onStrand());
  if (healing || !routingSamples() || !stream || stopInProgress) co_return;
  const sc::StreamHealth::Snapshot now = stream->health().snapshot();
  if (now.audioReconnects > watch.reconnectsHeard) {
    watch.reconnectsHeard = now.audioReconnects;
    notify(CaptureNoticeKind::reconnectedAudio,
           "🔄 Capture: the system audio is back after the sound server was lost");
  }
  if (!(extensions.watchdogSeconds > 0)) co_return;

  const auto at = std::chrono::steady_clock::now();
  if (now.framesProduced() != watch.produced) {
    watch.produced = now.framesProduced();
    watch.changes = now.sourceChanges;
    watch.progressAt = at;
    co_return;
  }
  const auto bound = boundOf(extensions.watchdogSeconds);
  const auto quiet = at - std::max(watch.lastFrameAt, watch.progressAt);
  const bool changed = now.sourceChanges > watch.changes;
  const bool stuck = now.busyFor >= bound;
  if (quiet < bound || !(changed || stuck)) co_return;
  co_await restartStalledStream(std::chrono::duration_cast<std::chrono::nanoseconds>(quiet),
                                changed ? "although the source changed"
                                        : "while the stream's worker was held up");
}

tasks::Task<void> CaptureActor::restartStalledStream(std::chrono::nanoseconds quiet,
                                                    std::string why) {
  assert(onStrand());
  HealingScope scope(*this);
  const std::uint64_t run = captureRun;
  const sc::StreamRef stalled = stream;
  const bool firstOfThisStall = watch.restartsWithoutFrame == 0;
  const std::string quietFor =
      rt::formatDouble(std::round(std::chrono::duration<double>(quiet).count() * 10) / 10);
  rt::ErrorRef lastFailure;
  while (watch.restartsWithoutFrame < kWatchdogRestarts) {
    const int attempt = watch.restartsWithoutFrame++;
    if (attempt > 0) {
      co_await sleepRealFor(kFirstBackOff * (1 << (attempt - 1)));
      assert(onStrand());
      if (!stillOn(run, stalled)) co_return;
    }
    rt::log("⚠️ Capture watchdog: no frame for " + quietFor +
            " s " + why + "; restarting the stream (try " +
            std::to_string(attempt + 1) + " of " + std::to_string(kWatchdogRestarts) + ")");
    co_await stopWithin(stalled, kStopBound);
    assert(onStrand());
    co_await waitForStopToFinish();
    if (!stillOn(run, stalled)) co_return;

    sc::StreamRef replacement;
    try {
      replacement = co_await startStreamFrom(streamRecipe);
    } catch (...) {
      lastFailure = rt::errorFrom(std::current_exception());
      rt::log("⚠️ Capture watchdog: the restart failed: " + lastFailure->localizedDescription());
    }
    assert(onStrand());
    co_await waitForStopToFinish();
    if (!replacement) {
      if (!stillOn(run, stalled)) co_return;
      continue;
    }
    if (!stillOn(run, stalled)) {
      co_await discardStream(std::move(replacement));
      co_return;
    }
    takeReplacement(std::move(replacement));
    health.noteWatchdogRestart();
    if (firstOfThisStall)
      notify(CaptureNoticeKind::restarted, "🔄 Capture watchdog: no frame for " + quietFor + " s " +
                                               why + "; the stream was restarted");
    co_return;
  }
  // Every try failed, or none brought a frame: the capture ends as a failed stream does.
  rt::ErrorRef error =
      lastFailure ? lastFailure
                  : RecordingError::make("The stream stalled: no frame for " + quietFor +
                                         " s " + why + ", and " +
                                         std::to_string(kWatchdogRestarts) +
                                         " restarts did not bring one");
  handleStreamError(error);
}

}  // namespace scm::engine
