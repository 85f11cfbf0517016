#pragma once
// A capture stream of a real X desktop: a display (a monitor's part of the root window), a
// window (its own pixels through XComposite) or a display with only chosen applications'
// windows, as BGRA frames with opaque alpha at the configured size, plus the desktop's system
// audio when the configuration asks for it.
//
// How it behaves:
// - Frames are read when an event says the source changed: its DAMAGE, the pointer's motion or
//   a new cursor (CursorOverlay), the window's own events. The read happens on the worker
//   thread that hears of it, as soon as the pace (minimumFrameInterval; zero: 60 a second)
//   allows, so a frame is read as soon as it is painted. A look finds out whether anything did
//   change; an unchanged source gives no new frame (as a capture service that sends frames only
//   on change does). Besides, a timer on the worker pool that holds the stream weakly looks
//   every 100 ms for what no event tells of (a resized monitor, a warped pointer), so a
//   static screen costs next to nothing. The pace is an allowance: frames come at most once an
//   interval on average (two may come early after a quiet spell) and never closer than 7/8
//   of an interval, so that reads of a source painting at the stream's own rate move up to
//   its paints instead of being read late from then on.
// - The pixel buffers are the queueDepth shared-memory segments the server writes into; when
//   the source has the configured size there is no copy of ours at all, otherwise the picture
//   is scaled into the buffer to fit, aspect kept, with black bars. When every buffer is still
//   held the frame is skipped.
// - A frame costs what changed in it: where the server can say where the picture changed
//   (DAMAGE as a region, XRender into shared memory), a buffer gets only what changed since it
//   last held a frame (its own history in the pool, however long the host kept it) plus where
//   the cursor was drawn into it, and only those parts are scaled. Each sample's frame
//   information lists the rectangles that changed since the stream's previous frame, in the
//   frame's pixels; the whole frame when that is not known (the first, after a resize or a
//   failed read, or when frames are read whole). SCM_X11_FULL_FRAMES=1 reads every frame
//   whole.
// - Presentation times come from steady_clock (the monotonic clock), timescale 1e9. Samples
//   reach each output on its own queue. A stop ends production, then waits until every sample
//   handed to a queue has been delivered, then completes: no sample arrives after the stop's
//   completion.
// - Faults end the stream through the delegate (streamDidStopWithError): the captured window
//   closed, the monitor removed or resized, the connection lost, an image that cannot be read
//   for a while. A stream that stopped so can be started again.
// - Audio: with capturesAudio and an audio output, one capture from the system-audio source is
//   made at start (its error fails the start) and stopped at stop; without a source, audio
//   outputs are accepted and produce nothing. With screen outputs too, a sound server that does
//   not answer does not fail the start: the video runs and the audio comes once one answers.
// - Health (Stream::health()), counted as the stream works:
//   - sourceChanges: each paint of the source as it is heard: a display's or a window's are
//     counted one by one by a DAMAGE object of their own (PaintCounter); elsewhere (a display
//     of chosen applications, no DAMAGE) each step of its damage from "unchanged" to
//     "changed". Also each look that finds a change no paint told of (the pointer moved or
//     its cursor changed, the window reshaped or mapped, the monitor moved) or reads a frame
//     whatever changed (the first one, a retry after a failed read). A look that finds
//     nothing counts nothing, so a still screen keeps the count still.
//   - framesHandedOver: each screen frame handed to the outputs.
//   - Where paints are counted, each look answers for the paints heard since the one before:
//     every buffer held, each is a drop (droppedNoFreeBuffer, or droppedHostTooSlow while
//     handed-over frames still wait for the consumer) but for the latest, which waits for the
//     next frame; a frame read, one of them (or the waiting one) became the frame and the
//     rest were folded into it (drops for want of a buffer, as above, when the frame came
//     after a wait for one; else droppedPace: painted while the stream waited for its pace,
//     or just before its read); nothing read, nothing (they were in an earlier frame).
//   - Elsewhere droppedNoFreeBuffer / droppedHostTooSlow count each look that had a change to
//     read while every buffer was held, and droppedPace each look the pace put off that then
//     read a frame: the damage tells of the first change only, so one wait counts one,
//     however many paints it merged.
//   - busyFor: from the start to the end of each look with a screen output, the X requests it
//     makes included; a server that stops answering shows as busyFor growing until the reply
//     limit ends the stream.
//   - audioReconnects: each time the system audio comes back after the sound server was lost.
//
// Thread-safe. Start, stop and fault handling run one at a time on the stream's own strand;
// completions and delegate calls come from the worker pool.

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "CaptureModule/platform/capture/Stream.h"
#include "CaptureModule/platform/capture/StreamOutputs.h"
#include "CaptureModule/platform/capture/SystemAudio.h"
#include "CaptureModule/platform/tasks/Task.h"
#include "CaptureModule/platform/x11/XConnection.h"

namespace scm::x11 {

// A stream over `filter` (display, window, or display with included applications) on this
// connection; `systemAudio` may be null (audio outputs are then accepted and produce nothing).
sc::StreamRef makeStream(std::shared_ptr<XConnection> connection, sc::ContentFilterRef filter,
                         sc::StreamConfigurationRef configuration,
                         std::shared_ptr<sc::StreamDelegate> delegate,
                         std::shared_ptr<sc::SystemAudioSource> systemAudio);

class X11Stream final : public sc::Stream {
 public:
  static std::shared_ptr<X11Stream> make(std::shared_ptr<XConnection> connection,
                                         sc::ContentFilterRef filter,
                                         sc::StreamConfigurationRef configuration,
                                         std::shared_ptr<sc::StreamDelegate> delegate,
                                         std::shared_ptr<sc::SystemAudioSource> systemAudio);
  ~X11Stream() override;

  rt::ErrorRef addStreamOutput(std::shared_ptr<sc::StreamOutput> output, std::int64_t type,
                               std::shared_ptr<dispatch::Queue> queue) override;
  void startCapture(std::function<void(rt::ErrorRef)> completion) override;
  void stopCapture(std::function<void(rt::ErrorRef)> completion) override;

  bool isRunning() const;
  // Counters for tests and benchmarks.
  std::uint64_t framesDelivered() const { return framesDelivered_.load(); }
  std::uint64_t framesSkipped() const { return framesSkipped_.load(); }      // every buffer held
  std::uint64_t framesUnchanged() const { return framesUnchanged_.load(); }  // looks, no change
  // Times the stream asked the server where the pointer is (showsCursor).
  std::uint64_t pointerQueries() const { return pointerQueries_.load(); }
  // Frames read by their changes alone, and the pixels written into frames in all.
  std::uint64_t framesReadByChanges() const { return framesReadByChanges_.load(); }
  std::uint64_t pixelsWritten() const { return pixelsWritten_.load(); }

  struct Private;
  X11Stream(Private, std::shared_ptr<XConnection> connection, sc::ContentFilterRef filter,
            sc::StreamConfigurationRef configuration, std::shared_ptr<sc::StreamDelegate> delegate,
            std::shared_ptr<sc::SystemAudioSource> systemAudio);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Output = sc::StreamOutputs::Output;
  struct Run;

  // On the strand.
  void start(std::function<void(rt::ErrorRef)> completion);
  void stop(std::function<void(rt::ErrorRef)> completion);
  void fail(rt::ErrorRef error, std::uint64_t generation);
  std::unique_ptr<Run> makeRun();
  // Ends production and hands back what the run held (to be released off the lock).
  std::unique_ptr<Run> endProduction();

  // On the worker pool: the source may have changed, so read it as soon as the pace allows.
  void wake();
  // Counts a change of the source unless one is counted already that no look has taken yet.
  void countChange();

  // Under mutex_.
  void schedule();
  void tick(std::uint64_t generation, std::uint64_t token);
  // Reads a frame at `at` when the source changed (else counts an unchanged look) and keeps
  // the pace; false when it failed the stream (a fault is on its way to the strand).
  bool look(TimePoint at, std::uint64_t generation);
  rt::ErrorRef produceFrame(Run& run, const std::vector<Output>& targets);
  // The paints heard since the last look took them (the run counts paints).
  static std::uint64_t takePaints(Run& run);
  void deliver(const std::vector<Output>& targets, const media::SampleBufferRef& sample,
               std::int64_t type);

  const std::shared_ptr<XConnection> connection_;
  const sc::ContentFilterRef filter_;
  const sc::StreamConfigurationRef configuration_;
  const std::shared_ptr<sc::StreamDelegate> delegate_;
  const std::shared_ptr<sc::SystemAudioSource> systemAudio_;
  const std::chrono::nanoseconds frameInterval_;
  std::weak_ptr<X11Stream> self_;  // set by make()
  tasks::Strand strand_;

  sc::StreamOutputs outputs_;
  mutable std::mutex mutex_;
  bool running_ = false;
  std::uint64_t generation_ = 0;  // a tick or fault of an earlier run finds a newer number
  std::unique_ptr<Run> run_;
  asio::steady_timer timer_;
  TimePoint deadline_;                     // of the tick the timer waits for
  std::uint64_t timerToken_ = 0;           // a tick whose wait was replaced finds a newer number
  TimePoint nextFrameAt_;                  // the earliest time the pace allows the next frame
  std::chrono::nanoseconds paceCredit_{};  // the pace's allowance after the last frame
  TimePoint paceCreditAt_;                 // when it was last brought up to date
  bool pacedChange_ = false;               // a change is waiting for the pace
  // A change was counted that the next look takes (so that it does not count it again).
  std::atomic<bool> changeCounted_{false};
  std::atomic<bool> wakeWaiting_{false};  // a wake waits for the lock

  std::atomic<std::uint64_t> framesDelivered_{0};
  std::atomic<std::uint64_t> framesSkipped_{0};
  std::atomic<std::uint64_t> framesUnchanged_{0};
  std::atomic<std::uint64_t> pointerQueries_{0};
  std::atomic<std::uint64_t> framesReadByChanges_{0};
  std::atomic<std::uint64_t> pixelsWritten_{0};
};

}  // namespace scm::x11
