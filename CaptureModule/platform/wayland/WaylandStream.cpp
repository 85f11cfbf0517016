/*
 * Runs one portal session, its PipeWire stream and optional system audio as a capture that can be
 * started and stopped again and again. A start is a coroutine on the strand: start() awaits open()
 * for the portal grant and the video, adds the audio, and only then installs the Run as run_.
 * Frames do not pass through the strand, so mutex_ guards the state they share with it: state_,
 * generation_, startTold_ and heldFrame_. Starting and ending both raise generation_, and work
 * that carries an older number gives up. Add audio outputs before starting, since their list is
 * copied once per start.
 */
#include "CaptureModule/platform/wayland/WaylandStream.h"

#include <asio/post.hpp>
#include <future>
#include <set>

#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/tasks/Bridge.h"
#include "CaptureModule/platform/wayland/LogOnce.h"
#include "CaptureModule/platform/wayland/PwStream.h"
#include "CaptureModule/platform/wayland/ScreenCastPortal.h"

namespace scm::wayland {

namespace {

constexpr std::int64_t kMaxFrameSide = 16384;
constexpr std::int64_t kMaxQueueDepth = 16;
constexpr std::chrono::seconds kAudioStartLimit{10};

// Zero means no pacing was asked for: the time is invalid, or its value or timescale is not
// positive. Otherwise the division truncates: 1/60 s gives 1000000000 / 60 = 16666666 ns.
std::chrono::nanoseconds frameInterval(const sc::StreamConfiguration& configuration) {
  media::Time interval = configuration.minimumFrameInterval;
  if (interval.isValid() && interval.value > 0 && interval.timescale > 0)
    return std::chrono::nanoseconds(interval.value * 1000000000 / interval.timescale);
  return {};
}

}  // namespace

// make_shared needs a public constructor. This type is defined only here, so other code cannot
// form the argument and has to go through make(), which sets self_.
struct WaylandStream::Private {};

// What one capture holds. Any member may be null: a start given up at the dialog has only its
// portal, and a run without sound has no audio.
struct WaylandStream::Run {
  std::shared_ptr<ScreenCastPortal> portal;
  std::shared_ptr<PwStream> pipewire;
  std::shared_ptr<sc::SystemAudioCapture> audio;

  // Copes with a half-built run. Call it without holding mutex_, because stopping PipeWire waits
  // for a frame handler that may be waiting for that lock.
  void end() {
    if (pipewire) pipewire->stop();
    if (audio) audio->stop();
    if (portal) portal->close();
  }
};

std::shared_ptr<WaylandStream> WaylandStream::make(
    std::shared_ptr<const DesktopContext> desktop, sc::ContentFilterRef filter,
    sc::StreamConfigurationRef configuration, std::shared_ptr<sc::StreamDelegate> delegate,
    std::shared_ptr<sc::SystemAudioSource> systemAudio) {
  // After this configuration_ is never null and is dereferenced unchecked. A null filter is let
  // through here and refused by start().
  if (!configuration) configuration = std::make_shared<sc::StreamConfiguration>();
  auto stream = std::make_shared<WaylandStream>(Private{}, std::move(desktop), std::move(filter),
                                                std::move(configuration), std::move(delegate),
                                                std::move(systemAudio));
  // Can only be set once a shared_ptr owns the object, so not in the constructor. Being weak, it
  // does not keep the stream alive.
  stream->self_ = stream;
  return stream;
}

WaylandStream::WaylandStream(Private, std::shared_ptr<const DesktopContext> desktop,
                             sc::ContentFilterRef filter, sc::StreamConfigurationRef configuration,
                             std::shared_ptr<sc::StreamDelegate> delegate,
                             std::shared_ptr<sc::SystemAudioSource> systemAudio)
    : desktop_(std::move(desktop)),
      filter_(std::move(filter)),
      configuration_(std::move(configuration)),
      delegate_(std::move(delegate)),
      systemAudio_(std::move(systemAudio)),
      strand_(tasks::makeStrand()) {}

// self_ has already expired here, so late frames and faults find no stream and drop out. For the
// same reason the posted task owns the run and the portal itself and must not touch this object.
WaylandStream::~WaylandStream() {
  std::shared_ptr<Run> run;
  std::shared_ptr<ScreenCastPortal> portal;
  {
    std::lock_guard lock(mutex_);
    run = std::move(run_);
    portal = std::move(portal_);
  }
  // Released while running: the run ends on the worker pool (the last reference may go in a
  // handler of the PipeWire stream or of the audio capture, which cannot be stopped from there).
  if (run || portal)
    asio::post(tasks::pool(), [run, portal] {
      if (run) run->end();
      if (portal) portal->close();
    });
}

// Screen outputs are looked up for each frame, so one added during a run gets the frames that
// follow. An audio output added during a run waits for the next start.
rt::ErrorRef WaylandStream::addStreamOutput(std::shared_ptr<sc::StreamOutput> output,
                                            std::int64_t type,
                                            std::shared_ptr<dispatch::Queue> queue) {
  return outputs_.add(std::move(output), type, std::move(queue));
}

bool WaylandStream::isRunning() const {
  std::lock_guard lock(mutex_);
  return state_ == State::running;
}

// Counts video frames handed on, even when no screen output is registered. Audio is not counted,
// and a restart does not reset it.
std::uint64_t WaylandStream::framesDelivered() const { return framesDelivered_.load(); }

std::shared_ptr<PwStream> WaylandStream::pipewireStream() const {
  std::lock_guard lock(mutex_);
  return run_ ? run_->pipewire : nullptr;
}

void WaylandStream::startCapture(std::function<void(rt::ErrorRef)> completion) {
  // The queued task holds the stream weakly, so a start still waiting in the strand does not keep
  // it alive. Once the coroutine below is spawned it holds a strong reference, and the stream then
  // lives at least until the start has ended, however long the dialog stays up.
  asio::post(strand_, [weak = self_, completion = std::move(completion)]() mutable {
    auto self = weak.lock();
    if (!self) {
      if (completion)
        completion(makeError(kErrorRequestFailed, "The stream was released before it started"));
      return;
    }
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(self->mutex_);
      if (self->state_ != State::idle) {
        if (completion)
          completion(makeError(kErrorRequestFailed, "The stream is already capturing"));
        return;
      }
      self->state_ = State::starting;
      // The start remembers this number to notice a stop. If it got 5 and a stop raises
      // generation_ to 6, the next comparison of 5 with 6 ends the start with kErrorCancelled.
      generation = ++self->generation_;
    }
    tasks::spawnDetached(
        self->strand_,
        [self, generation, completion = std::move(completion)]() -> tasks::Task<void> {
          rt::ErrorRef error;
          try {
            co_await self->start(generation);
          } catch (...) {
            error = rt::errorFrom(std::current_exception());
          }
          if (error) {
            std::shared_ptr<ScreenCastPortal> portal;
            media::SampleBufferRef held;
            {
              std::lock_guard lock(self->mutex_);
              // If the number has moved on, a stop has already reset these fields, and a newer
              // start may own them by now. Only the start that is still current may clear them.
              if (self->generation_ == generation) {
                self->state_ = State::idle;
                // Raised once more so that a late callback of the failed attempt does not match a
                // later start.
                ++self->generation_;
                portal = std::move(self->portal_);
                held = std::move(self->heldFrame_);
              }
            }
            if (portal) portal->close();
          }
          // Noted before the completion call, which moves error away.
          const bool started = !error;
          if (completion) completion(std::move(error));
          if (started) self->passOnHeldFrame(generation);
        });
  });
}

void WaylandStream::stopCapture(std::function<void(rt::ErrorRef)> completion) {
  // A stop can run on the strand whenever a start is suspended, which is how it reaches a start
  // that is waiting for the user. With the stream already gone there is nothing to stop, so the
  // completion reports success.
  asio::post(strand_, [weak = self_, completion = std::move(completion)]() mutable {
    if (auto self = weak.lock())
      self->stop(std::move(completion));
    else if (completion)
      completion(nullptr);
  });
}

tasks::Task<void> WaylandStream::start(std::uint64_t generation) {
  const sc::StreamConfiguration& config = *configuration_;
  // This and the checks below come before open(), so a configuration that cannot work never brings
  // up a dialog.
  if (config.pixelFormat.get() != media::kPixelFormat32BGRA)
    rt::raise(makeError(kErrorUnsupported, "The Wayland stream delivers BGRA frames only"));
  // 1 and 16384 are accepted, 0 and 16385 refused. The range also means the casts to int in open()
  // lose nothing.
  if (config.width > kMaxFrameSide || config.height > kMaxFrameSide || config.width < 1 ||
      config.height < 1)
    rt::raise(makeError(kErrorUnsupported,
                        "The configured frame size " + std::to_string(config.width.get()) + "x" +
                            std::to_string(config.height.get()) + " is not one a stream makes"));
  if (!filter_) rt::raise(makeError(kErrorRequestFailed, "The stream has no content filter"));
  if (filter_->kind() == sc::ContentFilter::Kind::display &&
      (filter_->includesOnlyApplications() || !filter_->applications().empty() ||
       !filter_->windows().empty()))
    logOnce(
        "ℹ️ Wayland stream: the portal shares whole monitors; a display filter's choice of "
        "applications and windows is not applied");

  // Frames may arrive from here on. While state_ is still starting, onFrame keeps just the newest
  // one in heldFrame_.
  std::shared_ptr<Run> run = co_await open(generation);

  std::vector<Output> audioTargets;
  bool withVideo = false;
  {
    std::lock_guard lock(mutex_);
    audioTargets = outputs_.of(sc::kStreamOutputAudio);
    withVideo = !outputs_.of(sc::kStreamOutputScreen).empty();
  }
  if (config.capturesAudio && systemAudio_ && !audioTargets.empty()) {
    // The handler takes its own copy of the targets and a weak reference, so the audio capture
    // does not keep the stream alive.
    auto onSample = [weak = self_, audioTargets](media::SampleBufferRef sample) {
      if (auto self = weak.lock()) self->deliver(audioTargets, sample, sc::kStreamOutputAudio);
    };
    run->audio = systemAudio_->makeCapture(config, std::move(onSample));
    run->audio->setReconnectHandler([weak = self_] {
      if (auto self = weak.lock()) self->health().noteAudioReconnect();
    });
    // Shared with the callback, so that an answer coming after the time limit still finds a
    // promise to fill.
    auto started = std::make_shared<std::promise<rt::ErrorRef>>();
    auto result = started->get_future();
    // Without a sound server a share of the screen goes on without its sound (and gets it once
    // a server answers); a capture of audio alone fails, having nothing else to deliver.
    using WithoutServer = sc::SystemAudioCapture::WithoutServer;
    run->audio->start(withVideo ? WithoutServer::wait : WithoutServer::fail,
                      [started](rt::ErrorRef error) { started->set_value(std::move(error)); });
    // This blocks the strand rather than suspending the coroutine: a stop posted meanwhile runs
    // only after the wait, at most ten seconds.
    rt::ErrorRef error = result.wait_for(kAudioStartLimit) == std::future_status::ready
                             ? result.get()
                             : makeError(kErrorTimedOut, "The system audio did not start in time");
    if (error) {
      // The run is not in run_ yet, so startCapture's error path would close only the portal.
      // Video and audio have to be ended here.
      run->end();
      rt::raise(error);
    }
  }
  bool stoppedMeanwhile = false;
  {
    std::lock_guard lock(mutex_);
    // Catches a stop that ran while open() was waiting for PipeWire, after its own last check().
    stoppedMeanwhile = generation_ != generation;
    if (!stoppedMeanwhile) {
      run_ = std::move(run);
      // From now on the run owns the portal. portal_ stands only for a start that is still under
      // way.
      portal_ = nullptr;
      state_ = State::running;
    }
  }
  if (stoppedMeanwhile) {
    // Off the lock: ending the run waits for a frame handler, which takes it.
    run->end();
    rt::raise(makeError(kErrorCancelled, "The stream was stopped before it started"));
  }
}

tasks::Task<std::shared_ptr<WaylandStream::Run>> WaylandStream::open(std::uint64_t generation) {
  const sc::StreamConfiguration& config = *configuration_;
  std::shared_ptr<Bus> bus = desktop_->requireBus();
  const bool window = filter_->kind() == sc::ContentFilter::Kind::window;
  const std::string key = window ? RestoreTokens::windowKey(filter_->windowID())
                                 : RestoreTokens::displayKey(filter_->displayID());
  // The token leaves the store here. It returns unchanged if the portal times out, and after a
  // grant the newly issued one is stored instead.
  std::optional<RestoreToken> held = desktop_->tokens->take(key);
  std::weak_ptr<WaylandStream> weak = self_;
  // Serves both the portal session and PipeWire. It moves to the strand first, and of two reports
  // about one run the second finds a newer generation in fail() and is ignored.
  auto onEnded = [weak, strand = strand_, generation](rt::ErrorRef error) {
    asio::post(strand, [weak, error, generation] {
      if (auto self = weak.lock()) self->fail(error, generation);
    });
  };
  auto check = [&] {
    std::lock_guard lock(mutex_);
    if (generation_ != generation)
      rt::raise(makeError(kErrorCancelled, "The stream was stopped before it started"));
  };

  ScreenCastGrant grant;
  std::shared_ptr<ScreenCastPortal> portal;
  // At most two rounds. The second comes only when a held token was refused with
  // kErrorRequestFailed; a timeout, or any failure without a token, ends the start.
  for (int attempt = 0;; ++attempt) {
    portal = ScreenCastPortal::make(bus);
    {
      // Published before the wait so that a stop can find this portal through endProduction() and
      // close it.
      std::lock_guard lock(mutex_);
      portal_ = portal;
    }
    check();
    ScreenCastSelection selection;
    selection.types = window ? kSourceWindow : kSourceMonitor;
    selection.showsCursor = config.showsCursor;
    // The time bound goes with the token only. Without a token the user has to answer a dialog,
    // and that may take any time.
    if (held && attempt == 0) {
      selection.restoreToken = held->token;
      selection.startBound = desktop_->options.tokenStartBound;
    }
    rt::ErrorRef refused;
    try {
      grant = co_await portal->open(selection, onEnded);
      break;
    } catch (const rt::Failure& failure) {
      refused = failure.error();
    }
    portal->close();
    // A portal that did not answer keeps the token: it was not refused.
    if (attempt == 0 && held && refused->domain() == kErrorDomain &&
        refused->code() == kErrorTimedOut)
      desktop_->tokens->put(*held);
    // A token the portal would not take: asked once more, with the dialog.
    if (attempt == 0 && held && refused->domain() == kErrorDomain &&
        refused->code() == kErrorRequestFailed) {
      rt::log("ℹ️ Wayland stream: the portal refused the restore token of " + key + " (" +
              refused->localizedDescription() + "); asking the user again");
      continue;
    }
    rt::raise(refused);
  }
  // The grant may come after a stop. Checking here gives up before the new token is stored or the
  // remote descriptor is taken.
  check();

  // Keep what was granted under the source the user picked.
  std::string pickedKey = key;
  // A window stream is monitor-sized (the window is its crop): a window keeps what was known.
  RestoreToken kept{key, grant.restoreToken, grant.width, grant.height,
                    held ? held->title : std::string()};
  if (window) {
    kept.width = held ? held->width : 0;
    kept.height = held ? held->height : 0;
  }
  if (!window) {
    // The granted position and size are matched against the current outputs. If the list cannot be
    // read or nothing matches, the token stays under the display that was asked for.
    std::vector<OutputInfo> outputs;
    try {
      outputs = desktop_->outputs();
    } catch (const rt::Failure&) {
    }
    if (const OutputInfo* picked = outputAt(outputs, grant.position, grant.width, grant.height);
        picked && picked->id != filter_->displayID()) {
      pickedKey = RestoreTokens::displayKey(picked->id);
      rt::log("ℹ️ Wayland stream: display " + std::to_string(filter_->displayID()) +
              " was asked for, the user picked display " + std::to_string(picked->id) + " (" +
              picked->name + "); capturing the pick");
    }
    kept.key = pickedKey;
  } else if (grant.sourceType != 0 && grant.sourceType != kSourceWindow) {
    rt::log("ℹ️ Wayland stream: window " + std::to_string(filter_->windowID()) +
            " was asked for, the user picked a monitor; capturing the pick");
    kept.key.clear();  // a monitor's token under a window id would mislead the next start
  }
  if (!grant.restoreToken.empty() && !kept.key.empty()) desktop_->tokens->put(kept);

  auto run = std::make_shared<Run>();
  run->portal = portal;
  PwStreamOptions options;
  options.remoteFd = grant.remote->release();
  options.nodeId = grant.node;
  options.width = static_cast<int>(config.width.get());
  options.height = static_cast<int>(config.height.get());
  options.minimumFrameInterval = frameInterval(config);
  options.showsCursor = config.showsCursor;
  // 0 becomes 1, 3 stays 3 and 40 becomes 16.
  options.queueDepth =
      static_cast<int>(std::clamp<std::int64_t>(config.queueDepth.get(), 1, kMaxQueueDepth));
  options.name = pickedKey;
  // Held weakly: the PipeWire stream's threads may outlast a stream released while running.
  if (auto self = self_.lock())
    options.health = std::shared_ptr<sc::StreamHealth>(self, &self->health());
  // Does not run on the strand, so it reads the shared state under mutex_ and delivers after
  // letting go of it.
  auto onFrame = [weak](media::SampleBufferRef sample) {
    auto self = weak.lock();
    if (!self) return;
    std::vector<Output> targets;
    media::SampleBufferRef replaced;  // released off the lock
    {
      std::lock_guard lock(self->mutex_);
      // A late frame of a run that has ended is dropped.
      if (self->state_ == State::idle) return;
      if (!self->startTold_) {
        replaced = std::exchange(self->heldFrame_, std::move(sample));
        return;
      }
      targets = self->outputs_.of(sc::kStreamOutputScreen);
    }
    ++self->framesDelivered_;
    self->health().noteFrameHandedOver();
    self->deliver(targets, sample, sc::kStreamOutputScreen);
  };
  auto onFault = onEnded;
  auto openStream = [&](std::function<void(std::shared_ptr<PwStream>, rt::ErrorRef)> done) {
    PwStream::open(std::move(options), onFrame, onFault, std::move(done));
  };
  auto [pipewire, error] =
      co_await tasks::awaitCallback<std::shared_ptr<PwStream>, rt::ErrorRef>(openStream);
  // Stored before the error is looked at, so that end() also stops a stream that came together
  // with an error.
  run->pipewire = std::move(pipewire);
  if (error) {
    run->end();
    rt::raise(error);
  }
  co_return run;
}

void WaylandStream::passOnHeldFrame(std::uint64_t generation) {
  // Declared before the lock and therefore destroyed after it is released. Swapping the two lines
  // would free the frame under mutex_.
  media::SampleBufferRef held;  // released off the lock
  std::lock_guard lock(mutex_);
  if (state_ != State::running || generation_ != generation) return;
  // Set under the same lock that delivers the held frame: onFrame sees it only afterwards and then
  // delivers directly.
  startTold_ = true;
  held = std::move(heldFrame_);
  if (!held) return;
  ++framesDelivered_;
  health().noteFrameHandedOver();
  // Under the lock, so that no newer frame overtakes it.
  deliver(outputs_.of(sc::kStreamOutputScreen), held, sc::kStreamOutputScreen);
}

// Call with mutex_ held, then call end() on the result after unlocking. Returns null if there was
// nothing to end. heldFrame_ is left to the caller, which moves it out to free it off the lock.
std::shared_ptr<WaylandStream::Run> WaylandStream::endProduction() {
  state_ = State::idle;
  startTold_ = false;
  ++generation_;
  std::shared_ptr<Run> run = std::move(run_);
  if (!run && portal_) {  // a start under way: its dialog is given up
    run = std::make_shared<Run>();
    run->portal = std::move(portal_);
  }
  portal_ = nullptr;
  return run;
}

void WaylandStream::stop(std::function<void(rt::ErrorRef)> completion) {
  std::shared_ptr<Run> run;
  media::SampleBufferRef held;  // released off the lock
  {
    std::lock_guard lock(mutex_);
    run = endProduction();
    held = std::move(heldFrame_);
  }
  // Production ends before afterDelivered() is asked to wait; the other way round, a sample could
  // still be queued behind the completion. On an idle stream run is null and the completion is
  // still called.
  if (run) run->end();
  outputs_.afterDelivered([completion = std::move(completion)] {
    if (completion) completion(nullptr);
  });
}

void WaylandStream::fail(rt::ErrorRef error, std::uint64_t generation) {
  std::shared_ptr<Run> run;
  media::SampleBufferRef held;  // released off the lock
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::running || generation != generation_) {
      // A start under way learns of it from its own portal steps.
      return;
    }
    run = endProduction();
    held = std::move(heldFrame_);
  }
  if (run) run->end();
  // The strong reference keeps the stream alive until the delegate has been told.
  outputs_.afterDelivered([self = self_.lock(), error = std::move(error)] {
    if (self && self->delegate_) self->delegate_->streamDidStopWithError(self, error);
  });
}

void WaylandStream::deliver(const std::vector<Output>& targets,
                            const media::SampleBufferRef& sample, std::int64_t type) {
  // The outputs are handed the stream along with the sample, so once it is being destroyed nothing
  // is delivered.
  if (auto self = self_.lock()) sc::StreamOutputs::deliver(self, targets, sample, type);
}

}  // namespace scm::wayland
