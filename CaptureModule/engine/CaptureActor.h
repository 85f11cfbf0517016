#pragma once
// CaptureActor: the one owner of all capture state. It runs its operations one at a time on
// its own strand over the shared worker pool. An asynchronous operation gives the strand up
// while it waits for the platform (content snapshots, stream start and stop, prompts, dialogs,
// timers); other queued operations may run in between, so any field read before such a wait
// may have changed after it.
//
// Ownership: the manager holds the actor by shared_ptr; every task under way holds it too, so
// a released manager's requests still finish. The actor owns its sample queue, its output
// delegate (which refers back to it weakly), every callback, the content filter and the
// stream. Destruction releases them and stops nothing, calls nothing and logs nothing.
//
// Threads: the public asynchronous operations enter the strand themselves and may be awaited
// from any executor. The synchronous operations and the fields belong to the strand: call them
// only from inside it (tests read fields through enter()).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CaptureModule/delivery/CaptureOutputDelegate.h"
#include "CaptureModule/engine/Callbacks.h"
#include "CaptureModule/engine/CaptureExtensions.h"
#include "CaptureModule/engine/CaptureTypes.h"
#include "CaptureModule/engine/HealthFigures.h"
#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/media/Time.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::engine {

class CaptureActor final : public std::enable_shared_from_this<CaptureActor>,
                           public delivery::SampleReceiver {
 public:
  // Builds the actor on the given platform services (by default the process's current ones).
  static std::shared_ptr<CaptureActor> create(
      std::shared_ptr<platform::Services> services = platform::current());
  ~CaptureActor() override;
  CaptureActor(const CaptureActor&) = delete;
  // Every actor of this process still alive, oldest first. For checks that whatever captures
  // has an owner (the tests' fixture); the module itself never looks.
  static std::vector<std::shared_ptr<CaptureActor>> liveInstances();
  CaptureActor& operator=(const CaptureActor&) = delete;

  const tasks::Strand& strand() const { return strand_; }
  // True when the calling thread runs inside this actor's strand.
  bool onStrand() const { return strand_.running_in_this_thread(); }
  // Samples are routed only while a capture is both capturing and streaming (strand only).
  bool routingSamples() const { return isCapturing && isStreaming; }
  const platform::Services& services() const { return *services_; }

  // --- Synchronous operations (strand only) ---
#if !SCM_BASIC_BUILD
  void setCaptureMode(CaptureMode mode);
  void setCaptureQuality(std::int64_t width, std::int64_t height, std::int64_t fps);
#endif
  void setVideoCallback(SampleCallback callback);
  void setAudioCallback(SampleCallback callback);
  void setWebRTCVideoCallback(RecordCallback callback);
  void setWebRTCAudioCallback(SampleCallback callback);
  void setPickerCompletion(PickerCompletion completion);
  PickerCompletion getPickerCompletion() const;
  void clearPickerCompletion();
#if !SCM_BASIC_BUILD
  void setDirectVideoCallback(DirectVideoCallback callback);
  void setDirectAudioCallback(SampleCallback callback);
#endif
  // The platform ended the stream with an error: samples stop flowing (Stream stopped...).
  void handleStreamError(const rt::ErrorRef& error);

  // --- Asynchronous operations (enter the strand themselves; fail with rt::Failure) ---
  // Resolves a source into contentFilter and captureWidth/captureHeight.
  tasks::Task<void> setCaptureSource(std::string type, std::string id);
  // Lets the user choose a source in the chooser dialog; changes nothing.
  tasks::Task<CaptureSource> selectSource();
  tasks::Task<void> startCapture();
  tasks::Task<void> stopCapture();
#if !SCM_BASIC_BUILD
  tasks::Task<void> updateCaptureQuality(std::int64_t width, std::int64_t height, std::int64_t fps);
  // The catalogue of capturable sources (source dictionaries), sorted.
  tasks::Task<std::vector<rt::Dictionary>> getAvailableSources();
  // Runs `operation` against a timer (defined in engine/WithTimeout.h).
  template <typename T, typename Operation>
  tasks::Task<T> withTimeout(double seconds, Operation operation);
#endif
  tasks::Task<void> requestMicrophoneAccess();
#if !SCM_BASIC_BUILD
  // The first display of a fresh snapshot, or null when there is none.
  tasks::Task<sc::DisplayRef> getMainDisplay();
#endif

  // --- Sample routing (SampleReceiver; the output delegate calls it from a job on the
  // strand) ---
  // stream(_:didOutputSampleBuffer:of:)
  void deliverStreamSample(const sc::StreamRef& stream, const media::SampleBufferRef& sample,
                           std::int64_t type) override;
  // captureOutput(_:didOutput:from:)
  void deliverSessionSample(const sys::CaptureOutputRef& output,
                            const media::SampleBufferRef& sample,
                            const sys::CaptureConnectionRef& connection) override;
  tasks::Task<void> streamDidStop(sc::StreamRef stream, rt::ErrorRef error) override;

  // --- Fields, in declaration order (strand only unless marked shared) ---
  bool isCapturing = false;                 // shared (read by state queries)
  std::optional<std::string> errorMessage;  // shared
  bool isStreaming = false;                 // shared
  PickerCompletion pickerCompletion;
  sc::StreamRef stream;
  sys::CaptureSessionRef captureSession;
  sc::ContentFilterRef contentFilter;
  std::int64_t captureWidth = 0;
  std::int64_t captureHeight = 0;
  const std::shared_ptr<dispatch::Queue> sampleBufferQueue;
  media::Time firstSampleTime = media::kTimeZero;
  media::Time lastVideoTime = media::kTimeZero;
  media::Time lastAudioTime = media::kTimeZero;
  const std::shared_ptr<delivery::CaptureOutputDelegate> outputDelegate;
#if !SCM_BASIC_BUILD
  DirectVideoCallback directVideoCallback;
  SampleCallback directAudioCallback;
#endif
  SampleCallback videoBufferCallback;  // shared
  SampleCallback audioBufferCallback;  // shared
  RecordCallback webrtcVideoCallback;  // shared
  SampleCallback webrtcAudioCallback;  // shared
#if !SCM_BASIC_BUILD
  std::int64_t requestedWidth = 1920;
  std::int64_t requestedHeight = 1080;
  std::int64_t requestedFPS = 30;
  double scaleFactor = 1.0;
  CaptureMode captureMode = CaptureMode::audioAndVideo;
#endif

 private:
  struct Token {};

 public:
  CaptureActor(Token, std::shared_ptr<platform::Services> services, tasks::Strand strand);

 private:
  // Runs `step(*this)`, a synchronous step, on the strand: at once when the caller already runs
  // inside it (the output delegate's job for each sample does), else by entering it.
  template <typename Step>
  tasks::Task<void> runOnStrand(Step step);

  std::shared_ptr<platform::Services> services_;
  tasks::Strand strand_;

 public:
  // --- Implementation state beyond the model's fields (strand only) ---
  // Each subsystem that needs bookkeeping of its own adds it here, under its own comment.

  // A stop's clean-up assumes nothing changed while it waited, so starts, stops, source
  // resolutions and quality updates that arrive during a stop wait here until it has finished.
  // Call at the top of those operations' strand bodies; returns at once when no stop runs.
  tasks::Task<void> waitForStopToFinish();
  // Hold-back bookkeeping: set while a stop runs past its first check; each held operation
  // leaves a resumer here, and the stop calls them all when it ends, however it ends.
  bool stopInProgress = false;
  std::vector<std::function<void()>> resumeAfterStop;

  // Healing and health figures (CaptureExtensions.h; HealingAndHealth.cpp, StallWatchdog.cpp,
  // WindowFollowing.cpp).
  // What the capture's stream was made from, so that a restart or a followed window makes
  // one like it.
  struct StreamRecipe {
    sc::ContentFilterRef filter;
    sc::StreamConfigurationRef configuration;
    std::vector<std::int64_t> outputTypes;
  };
  // A start succeeded: `started`, made from `recipe`, replaced `replaced` (or nothing). A
  // capture that was not running before begins its figures and its watchdog.
  void captureStarted(const sc::StreamRef& started, StreamRecipe recipe,
                      const sc::StreamRef& replaced, bool wasCapturing);
  // The capture is over (its stop's reset, or a restart that left the engine idle).
  void captureEnded(const sc::StreamRef& lastStream);
  // Every screen sample a stream hands over passes here first (both builds' routing): the
  // stream hears that it was taken, the figures count it. True when it is to be routed.
  bool admitStreamSample(const sc::StreamRef& from, const media::SampleBuffer& sample,
                         std::int64_t type);
  // Logs `message` and tells the host's notice callback on the main queue.
  void notify(CaptureNoticeKind kind, std::string message);
  // Makes a stream from the recipe, adds its outputs and starts it; fails as a start does.
  tasks::Task<sc::StreamRef> startStreamFrom(const StreamRecipe& recipe);
  // Puts `replacement`, started, in place of the capture's stream (a restart, a followed
  // window); the old stream's counts are kept and its late error is no longer the capture's.
  void takeReplacement(sc::StreamRef replacement);
  // True while the capture `run` still runs on `stream` (nothing replaced or stopped it).
  bool stillOn(std::uint64_t run, const sc::StreamRef& on) const {
    return captureRun == run && isCapturing && isStreaming && stream == on && !stopInProgress;
  }
  // The watchdog: one check (StallWatchdog.cpp), run a few times a second while capturing.
  tasks::Task<void> checkForStall();
  tasks::Task<void> restartStalledStream(std::chrono::nanoseconds quiet, std::string why);
  // A window capture's stream ended: look for the window's successor (WindowFollowing.cpp).
  tasks::Task<void> followWindow(sc::StreamRef ended, rt::ErrorRef error);

  CaptureExtensions extensions;
  CaptureNoticeCallback noticeCallback;
  StreamRecipe streamRecipe;
  HealthFigures health;
  std::uint64_t captureRun = 0;  // a new number whenever a capture begins or ends
  bool healing = false;          // a restart or a window search is under way
  struct StallWatch {
    std::chrono::steady_clock::time_point lastFrameAt{};  // or when the stream started
    std::chrono::steady_clock::time_point progressAt{};   // its counts last moved
    std::uint64_t produced = 0, changes = 0;              // its counts then
    int restartsWithoutFrame = 0;
    std::uint64_t reconnectsHeard = 0;  // the current stream's audio reconnects told
  } watch;
  // Streams that a restart or a followed window replaced, while they may still report.
  std::vector<std::weak_ptr<sc::Stream>> replacedByHealing;
};

template <typename Step>
tasks::Task<void> CaptureActor::runOnStrand(Step step) {
  if (onStrand()) {
    step(*this);
    co_return;
  }
  // Named before it is awaited: GCC 12 destroys a closure temporary inside a co_await
  // expression twice.
  auto body = [self = shared_from_this(), step = std::move(step)]() -> tasks::Task<void> {
    step(*self);
    co_return;
  };
  co_await tasks::enterWith(strand(), std::move(body));
}

}  // namespace scm::engine
