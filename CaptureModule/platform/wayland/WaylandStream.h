#pragma once
// A capture stream of a Wayland desktop: one portal session (ScreenCastPortal) for the
// filter's display or window, and its PipeWire stream (PwStream) turned into BGRA frames with
// opaque alpha at the configured size; plus the desktop's system audio when the configuration
// asks for it. Built like x11::X11Stream.
//
// How it behaves:
// - start: the source's restore token (if the module holds one) is taken and the portal is
//   asked for that source; with no token, or one the portal does not take, the portal's dialog
//   asks the user, and the start waits as long as the user does. A Start refused with a token
//   is asked once more without it. The token the portal answers is kept for the source the user
//   picked (a pick other than the display asked for is said in the log and captured). Then the
//   PipeWire stream is opened (bounded) and the start completes.
// - stop during a start gives the start up: it fails with kErrorCancelled and the stop
//   completes; a dialog on screen stays the user's, and its session is closed once answered
//   (never while it is open).
// - Frames come as PipeWire sends them (damage-driven: a still source sends nothing), paced by
//   minimumFrameInterval, on each output's queue. A stop ends production, then waits until every
//   sample handed to a queue has been delivered: none arrives after its completion.
// - Faults end the stream through the delegate: the session closed by the desktop (the user
//   stopped sharing), the portal or the bus gone, PipeWire lost or the node removed (the
//   compositor went away). A stream that stopped so can be started again.
// - Health (Stream::health()): each picture the compositor sends, and each cursor move it
//   tells of while showsCursor, is a source change (a still source sends none); frames handed
//   to the outputs; pictures given back unread for a newer one count as paced, those that
//   found every buffer held as no free buffer (once each); busyFor covers each frame's copy
//   and conversion; audioReconnects each time the system audio comes back after a loss.
//
// Thread-safe. Start, stop and fault handling run one at a time on the stream's own strand;
// completions and delegate calls come from the worker pool.

#include <memory>
#include <mutex>
#include <vector>

#include "CaptureModule/platform/capture/Stream.h"
#include "CaptureModule/platform/capture/StreamOutputs.h"
#include "CaptureModule/platform/capture/SystemAudio.h"
#include "CaptureModule/platform/tasks/Task.h"
#include "CaptureModule/platform/wayland/DesktopContext.h"

namespace scm::wayland {

class PwStream;
class ScreenCastPortal;

class WaylandStream final : public sc::Stream {
 public:
  static std::shared_ptr<WaylandStream> make(std::shared_ptr<const DesktopContext> desktop,
                                             sc::ContentFilterRef filter,
                                             sc::StreamConfigurationRef configuration,
                                             std::shared_ptr<sc::StreamDelegate> delegate,
                                             std::shared_ptr<sc::SystemAudioSource> systemAudio);
  ~WaylandStream() override;

  rt::ErrorRef addStreamOutput(std::shared_ptr<sc::StreamOutput> output, std::int64_t type,
                               std::shared_ptr<dispatch::Queue> queue) override;
  void startCapture(std::function<void(rt::ErrorRef)> completion) override;
  void stopCapture(std::function<void(rt::ErrorRef)> completion) override;

  bool isRunning() const;
  std::uint64_t framesDelivered() const;
  // The PipeWire stream of the current run (null when not running), for tests' counters.
  std::shared_ptr<PwStream> pipewireStream() const;

  struct Private;
  WaylandStream(Private, std::shared_ptr<const DesktopContext> desktop, sc::ContentFilterRef filter,
                sc::StreamConfigurationRef configuration,
                std::shared_ptr<sc::StreamDelegate> delegate,
                std::shared_ptr<sc::SystemAudioSource> systemAudio);

 private:
  using Output = sc::StreamOutputs::Output;
  struct Run;
  enum class State { idle, starting, running };

  // On the strand.
  tasks::Task<void> start(std::uint64_t generation);
  tasks::Task<std::shared_ptr<Run>> open(std::uint64_t generation);
  void stop(std::function<void(rt::ErrorRef)> completion);
  void fail(rt::ErrorRef error, std::uint64_t generation);
  std::shared_ptr<Run> endProduction();
  void passOnHeldFrame(std::uint64_t generation);

  void deliver(const std::vector<Output>& targets, const media::SampleBufferRef& sample,
               std::int64_t type);

  const std::shared_ptr<const DesktopContext> desktop_;
  const sc::ContentFilterRef filter_;
  const sc::StreamConfigurationRef configuration_;
  const std::shared_ptr<sc::StreamDelegate> delegate_;
  const std::shared_ptr<sc::SystemAudioSource> systemAudio_;
  std::weak_ptr<WaylandStream> self_;  // set by make()
  tasks::Strand strand_;

  sc::StreamOutputs outputs_;
  mutable std::mutex mutex_;
  State state_ = State::idle;
  std::uint64_t generation_ = 0;              // work of an earlier run finds a newer number
  std::shared_ptr<ScreenCastPortal> portal_;  // of the start under way or the run
  std::shared_ptr<Run> run_;
  // Until the start's completion is called, the engine drops what it gets, and a still window
  // sends no second picture: the newest frame waits here and is passed on right after it.
  bool startTold_ = false;
  media::SampleBufferRef heldFrame_;
  std::atomic<std::uint64_t> framesDelivered_{0};
};

}  // namespace scm::wayland
