#include "CaptureModule/platform/x11/X11Stream.h"

#include <asio/post.hpp>
#include <future>
#include <optional>
#include <set>
#include <string>

#include "CaptureModule/platform/frames/Scaler.h"
#include "CaptureModule/platform/x11/ApplicationGrabber.h"
#include "CaptureModule/platform/x11/CursorOverlay.h"
#include "CaptureModule/platform/x11/DisplayGrabber.h"
#include "CaptureModule/platform/x11/SegmentPool.h"
#include "CaptureModule/platform/x11/WindowGrabber.h"

namespace scm::x11 {

using frames::fitInside;
using frames::FitRect;
using frames::makeOpaque;
using frames::scaleInto;

namespace {

// The largest frame side a stream makes; anything larger is a configuration mistake.
constexpr std::int64_t kMaxFrameSide = 16384;
constexpr std::size_t kMaxQueueDepth = 16;
// Reads that fail in a row (the source is there, the connection is up) before the stream
// gives up with the last error.
constexpr int kMaxReadFailures = 10;
// How long a start waits for the system audio to start (which bounds its own waits).
constexpr std::chrono::seconds kAudioStartLimit{10};
// How often a stream looks at its source when no event asked it to: for what no event tells
// of (a monitor resized, the pointer warped by another client, a window list due again).
constexpr std::chrono::milliseconds kRegularLook{100};

std::chrono::nanoseconds streamFrameInterval(const sc::StreamConfiguration& configuration) {
  media::Time interval = configuration.minimumFrameInterval;
  if (interval.isValid() && interval.value > 0 && interval.timescale > 0)
    return std::chrono::nanoseconds(interval.value * 1000000000 / interval.timescale);
  return std::chrono::nanoseconds(1000000000 / 60);
}

rt::ErrorRef streamError(std::int64_t code, std::string message) {
  return rt::makeError(std::string(kErrorDomain), code, std::move(message));
}

media::Time monotonicTime(std::chrono::steady_clock::time_point at) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  return media::makeTime(ns.count(), 1000000000);
}

}  // namespace

struct X11Stream::Private {};

struct X11Stream::Run {
  explicit Run(std::shared_ptr<XConnection> connection) : reader(std::move(connection)) {}

  std::unique_ptr<FrameSource> source;
  std::optional<CursorOverlay> cursor;
  std::optional<SegmentPool> pool;
  ImageReader reader;
  std::shared_ptr<ShmSegment> staging;  // the source's picture when it must be scaled
  bool useShm = false;
  bool haveFrame = false;  // false: read the next frame even when nothing changed
  // How the source's picture is fitted into frames, for its current size.
  int fittedWidth = 0, fittedHeight = 0;
  FitRect fit;
  std::uint64_t layout = 0;
  int readFailures = 0;
  std::shared_ptr<sc::SystemAudioCapture> audio;
  std::shared_ptr<void> lossSubscription;
};

sc::StreamRef makeStream(std::shared_ptr<XConnection> connection, sc::ContentFilterRef filter,
                         sc::StreamConfigurationRef configuration,
                         std::shared_ptr<sc::StreamDelegate> delegate,
                         std::shared_ptr<sc::SystemAudioSource> systemAudio) {
  return X11Stream::make(std::move(connection), std::move(filter), std::move(configuration),
                         std::move(delegate), std::move(systemAudio));
}

std::shared_ptr<X11Stream> X11Stream::make(std::shared_ptr<XConnection> connection,
                                           sc::ContentFilterRef filter,
                                           sc::StreamConfigurationRef configuration,
                                           std::shared_ptr<sc::StreamDelegate> delegate,
                                           std::shared_ptr<sc::SystemAudioSource> systemAudio) {
  if (!configuration) configuration = std::make_shared<sc::StreamConfiguration>();
  auto stream = std::make_shared<X11Stream>(Private{}, std::move(connection), std::move(filter),
                                            std::move(configuration), std::move(delegate),
                                            std::move(systemAudio));
  stream->self_ = stream;
  return stream;
}

X11Stream::X11Stream(Private, std::shared_ptr<XConnection> connection, sc::ContentFilterRef filter,
                     sc::StreamConfigurationRef configuration,
                     std::shared_ptr<sc::StreamDelegate> delegate,
                     std::shared_ptr<sc::SystemAudioSource> systemAudio)
    : connection_(std::move(connection)),
      filter_(std::move(filter)),
      configuration_(std::move(configuration)),
      delegate_(std::move(delegate)),
      systemAudio_(std::move(systemAudio)),
      frameInterval_(streamFrameInterval(*configuration_)),
      strand_(tasks::makeStrand()),
      timer_(tasks::pool()) {}

X11Stream::~X11Stream() {
  // Released while running: end production here (nothing can tick any more, every timer and
  // handler holds the stream weakly).
  std::unique_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = std::move(run_);
  }
  // The last reference may go inside an audio callback, whose capture cannot be stopped from
  // there: the run ends on the worker pool instead.
  if (run)
    asio::post(tasks::pool(), [run = std::shared_ptr<Run>(std::move(run))] {
      if (run->audio) run->audio->stop();
    });
}

rt::ErrorRef X11Stream::addStreamOutput(std::shared_ptr<sc::StreamOutput> output, std::int64_t type,
                                        std::shared_ptr<dispatch::Queue> queue) {
  return outputs_.add(std::move(output), type, std::move(queue));
}

bool X11Stream::isRunning() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void X11Stream::startCapture(std::function<void(rt::ErrorRef)> completion) {
  asio::post(strand_, [weak = self_, completion = std::move(completion)]() mutable {
    if (auto self = weak.lock())
      self->start(std::move(completion));
    else if (completion)  // released before its start ran: the completion still comes, once
      completion(streamError(kErrorRequestFailed, "The stream was released before it started"));
  });
}

void X11Stream::stopCapture(std::function<void(rt::ErrorRef)> completion) {
  asio::post(strand_, [weak = self_, completion = std::move(completion)]() mutable {
    if (auto self = weak.lock())
      self->stop(std::move(completion));
    else if (completion)  // released: its production ended with it
      completion(nullptr);
  });
}

std::unique_ptr<X11Stream::Run> X11Stream::makeRun() {
  const sc::StreamConfiguration& config = *configuration_;
  if (config.pixelFormat.get() != media::kPixelFormat32BGRA)
    rt::raise(streamError(kErrorUnsupported, "The X11 stream delivers BGRA frames only"));
  if (config.width > kMaxFrameSide || config.height > kMaxFrameSide)
    rt::raise(streamError(kErrorUnsupported, "The configured frame size " +
                                                 std::to_string(config.width.get()) + "x" +
                                                 std::to_string(config.height.get()) +
                                                 " is larger than a stream makes"));
  if (!filter_) rt::raise(streamError(kErrorRequestFailed, "The stream has no content filter"));
  connection_->throwIfLost();

  auto run = std::make_unique<Run>(connection_);
  // On the event thread: only hands the news to the worker pool.
  ChangeHandler onChange = [weak = self_] {
    asio::post(tasks::pool(), [weak] {
      if (auto self = weak.lock()) self->wake();
    });
  };
  if (filter_->kind() == sc::ContentFilter::Kind::window) {
    run->source = std::make_unique<WindowGrabber>(connection_, filter_->windowID(), onChange);
  } else if (filter_->includesOnlyApplications() || !filter_->applications().empty() ||
             !filter_->windows().empty()) {
    WindowSelection selection{filter_->includesOnlyApplications(), filter_->applications(),
                              filter_->windows()};
    run->source = std::make_unique<ApplicationGrabber>(connection_, filter_->displayID(), selection,
                                                       onChange);
  } else {
    run->source = std::make_unique<DisplayGrabber>(connection_, filter_->displayID(), onChange);
  }
  if (config.showsCursor) run->cursor.emplace(connection_, onChange);
  const auto side = [](std::int64_t value) {
    return static_cast<std::size_t>(std::max<std::int64_t>(value, 1));
  };
  run->pool.emplace(connection_, side(config.width), side(config.height),
                    std::min(side(config.queueDepth), kMaxQueueDepth));
  // One buffer now: a display that cannot give memory fails the start, and whether frames go
  // through shared memory is settled (and said) before the first frame.
  run->useShm = connection_->hasShm();
  run->pool->acquire(&run->useShm);
  return run;
}

void X11Stream::start(std::function<void(rt::ErrorRef)> completion) {
  auto complete = [&completion](rt::ErrorRef error) {
    if (completion) completion(std::move(error));
  };
  {
    std::lock_guard lock(mutex_);
    if (running_)
      return complete(streamError(kErrorRequestFailed, "The stream is already capturing"));
  }
  std::unique_ptr<Run> run;
  try {
    run = makeRun();
  } catch (...) {
    return complete(rt::errorFrom(std::current_exception()));
  }

  std::vector<Output> audioTargets;
  {
    std::lock_guard lock(mutex_);
    audioTargets = outputs_.of(sc::kStreamOutputAudio);
  }
  if (configuration_->capturesAudio && systemAudio_ && !audioTargets.empty()) {
    // The capture stops (and so calls no more) before the run ends; samples go straight to the
    // outputs' queues, never through the stream's lock, so the sound server is never held up.
    auto onSample = [weak = self_, audioTargets](media::SampleBufferRef sample) {
      if (auto self = weak.lock()) self->deliver(audioTargets, sample, sc::kStreamOutputAudio);
    };
    run->audio = systemAudio_->makeCapture(*configuration_, std::move(onSample));
    auto started = std::make_shared<std::promise<rt::ErrorRef>>();
    auto result = started->get_future();
    run->audio->start([started](rt::ErrorRef error) { started->set_value(std::move(error)); });
    rt::ErrorRef error =
        result.wait_for(kAudioStartLimit) == std::future_status::ready
            ? result.get()
            : streamError(kErrorTimedOut, "The system audio did not start in time");
    if (error) {
      run->audio->stop();
      return complete(std::move(error));
    }
  }

  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = ++generation_;
  }
  // A lost connection ends the stream at once, even between frames.
  run->lossSubscription = connection_->subscribe(
      [weak = self_, strand = strand_, generation,
       connection = std::weak_ptr(connection_)](const xcb_generic_event_t* event) {
        if (event) return;
        asio::post(strand, [weak, generation, connection] {
          auto self = weak.lock();
          auto live = connection.lock();
          if (self && live) self->fail(live->lostError(), generation);
        });
      });
  {
    std::lock_guard lock(mutex_);
    run_ = std::move(run);
    running_ = true;
    deadline_ = std::chrono::steady_clock::now();
    nextFrameAt_ = deadline_;
    // A full allowance: the first frames may come a little early, which is what lets the
    // reads find the source's own rhythm (see look()).
    paceCredit_ = 2 * frameInterval_;
    paceCreditAt_ = deadline_;
    schedule();
  }
  complete(nullptr);
  if (connection_->lost()) fail(connection_->lostError(), generation);
}

std::unique_ptr<X11Stream::Run> X11Stream::endProduction() {
  running_ = false;
  ++generation_;
  timer_.cancel();
  return std::move(run_);
}

void X11Stream::stop(std::function<void(rt::ErrorRef)> completion) {
  std::unique_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    run = endProduction();
  }
  if (run && run->audio) run->audio->stop();
  run.reset();  // frees what the run held on the server
  outputs_.afterDelivered([completion = std::move(completion)] {
    if (completion) completion(nullptr);
  });
}

void X11Stream::fail(rt::ErrorRef error, std::uint64_t generation) {
  std::unique_ptr<Run> run;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || generation != generation_) return;  // stopped or failed already
    run = endProduction();
  }
  if (run && run->audio) run->audio->stop();
  run.reset();
  outputs_.afterDelivered([self = self_.lock(), error = std::move(error)] {
    if (self && self->delegate_) self->delegate_->streamDidStopWithError(self, error);
  });
}

void X11Stream::schedule() {
  timer_.expires_at(deadline_);
  timer_.async_wait(
      [weak = self_, generation = generation_, token = ++timerToken_](const std::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->tick(generation, token);
      });
}

void X11Stream::wake() {
  std::lock_guard lock(mutex_);
  if (!running_ || !run_) return;
  const TimePoint now = std::chrono::steady_clock::now();
  if (nextFrameAt_ <= now) {
    // The pace allows a frame: look now, on this thread. The timer keeps waiting for the
    // regular look, which then finds what this one left.
    if (!look(now, generation_) || run_->haveFrame) return;
    // The read failed: it is tried again at the next frame's moment, not at the regular look.
    const TimePoint retry = std::max(nextFrameAt_, now + frameInterval_);
    if (retry >= deadline_) return;
    deadline_ = retry;
    schedule();
    return;
  }
  // While running, the timer always waits for the next look: bring it forward to the moment
  // the pace allows a frame.
  if (nextFrameAt_ >= deadline_) return;
  deadline_ = nextFrameAt_;
  schedule();
}

void X11Stream::tick(std::uint64_t generation, std::uint64_t token) {
  // The frame is made under the lock, so once a stop or fault has ended production no frame
  // is made any more.
  std::lock_guard lock(mutex_);
  if (!running_ || generation != generation_ || token != timerToken_ || !run_) return;
  const TimePoint at = deadline_;
  if (at < nextFrameAt_) {
    // A frame read since this look was set (on a change) has moved the pace on: the look
    // waits until the pace allows a frame again, so that it never reads one too soon.
    deadline_ = nextFrameAt_;
    schedule();
    return;
  }
  if (!look(at, generation)) return;
  // Next: a regular look, or the next frame's moment while the last read failed (it is read
  // again then, changed or not).
  const auto wait = run_->haveFrame
                        ? std::max<std::chrono::nanoseconds>(kRegularLook, frameInterval_)
                        : frameInterval_;
  deadline_ = std::max({at + wait, nextFrameAt_, std::chrono::steady_clock::now()});
  schedule();
}

bool X11Stream::look(TimePoint at, std::uint64_t generation) {
  const std::uint64_t delivered = framesDelivered_.load();
  std::vector<Output> targets = outputs_.of(sc::kStreamOutputScreen);
  rt::ErrorRef error;
  if (!targets.empty()) {
    try {
      error = produceFrame(*run_, targets);
    } catch (...) {
      error = rt::errorFrom(std::current_exception());
    }
  }
  if (error) {
    asio::post(strand_, [weak = self_, error, generation] {
      if (auto self = weak.lock()) self->fail(error, generation);
    });
    return false;
  }
  // Keep the pace: frames at most one an interval on average, none closer than 7/8 of one.
  // The allowance grows with the time that passes and each frame takes one interval of it,
  // up to two intervals' worth. So a source painting at the stream's own rate is read right
  // after each paint: were the reads to lag the paints (as after a start between two paints),
  // each comes up to an eighth of an interval sooner than the last until they follow the
  // paints, where a fixed schedule would keep reading just before the next paint and lose a
  // frame whenever the two clocks drift past each other.
  if (framesDelivered_.load() != delivered) {
    paceCredit_ = std::min(paceCredit_ + (at - paceCreditAt_), 2 * frameInterval_) - frameInterval_;
    paceCreditAt_ = at;
    nextFrameAt_ = at + std::max<std::chrono::nanoseconds>(frameInterval_ - frameInterval_ / 8,
                                                           frameInterval_ - paceCredit_);
  }
  return true;
}

rt::ErrorRef X11Stream::produceFrame(Run& run, const std::vector<Output>& targets) {
  FrameSource& source = *run.source;
  if (auto fault = source.fault()) return fault;
  if (connection_->lost()) return connection_->lostError();
  if (!run.pool->hasFree()) {
    ++framesSkipped_;  // the change is kept for the next frame
    return nullptr;
  }
  bool changed = source.takeChanges();
  // The pointer's question travels with the frame's own requests; when nothing else changed,
  // its answer alone decides whether there is a frame, and it is asked only when the pointer
  // may have moved.
  struct CursorAnswer {
    CursorOverlay* cursor;
    ~CursorAnswer() {
      if (cursor) cursor->abandon();  // a frame given up does not wait for the pointer
    }
  } answer{run.cursor ? &*run.cursor : nullptr};
  if (run.cursor) {
    const bool pointerMayStandElsewhere =
        (changed && source.pictureMovesUnderThePointer()) || !run.haveFrame;
    if (run.cursor->begin(source.cursorFrame(), pointerMayStandElsewhere)) ++pointerQueries_;
    if (!changed && run.haveFrame) {
      changed = run.cursor->finish();
      if (run.cursor->failure()) return run.cursor->failure();
    }
  }
  if (!changed && run.haveFrame) {
    ++framesUnchanged_;
    return nullptr;
  }
  const int width = source.width();
  const int height = source.height();
  if (width <= 0 || height <= 0) return nullptr;  // nothing to read until it comes back

  SegmentPool::Frame frame = run.pool->acquire(&run.useShm);
  const int frameWidth = static_cast<int>(run.pool->width());
  const int frameHeight = static_cast<int>(run.pool->height());
  const std::size_t frameStride = run.pool->bytesPerRow();
  const TimePoint capturedAt = std::chrono::steady_clock::now();
  FitRect fit{0, 0, frameWidth, frameHeight};
  double scale = 1.0;
  rt::ErrorRef error;
  bool opaque = false;
  if (width == frameWidth && height == frameHeight) {
    // The server writes the frame itself.
    error = source.read(run.reader, *frame.segment, &opaque);
    if (!error) {
      if (!opaque) makeOpaque(frame.segment->data(), frameStride, 0, 0, frameWidth, frameHeight);
      *frame.layout = 0;  // no bars in it any more
    }
  } else {
    const std::size_t needed =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (!run.staging || run.staging->size() < needed)
      run.staging = ShmSegment::make(connection_, needed, &run.useShm);
    error = source.read(run.reader, *run.staging, &opaque);
    if (!error) {
      if (width != run.fittedWidth || height != run.fittedHeight) {
        run.fit = fitInside(width, height, frameWidth, frameHeight);
        run.fittedWidth = width;
        run.fittedHeight = height;
        ++run.layout;
      }
      fit = run.fit;
      scale = static_cast<double>(fit.width) / width;
      scaleInto(run.staging->data(), static_cast<std::size_t>(width) * 4, width, height,
                frame.segment->data(), frameStride, frameWidth, frameHeight, fit,
                *frame.layout != run.layout);
      *frame.layout = run.layout;
    }
  }
  if (error) {
    run.haveFrame = false;  // read again at the next tick, changed or not
    if (auto fault = source.fault()) return fault;
    if (connection_->lost()) return connection_->lostError();
    // A server that does not answer in time is hung: waiting on would only hold the stream.
    if (error->domain() == kErrorDomain && error->code() == kErrorTimedOut) return error;
    return ++run.readFailures >= kMaxReadFailures ? error : nullptr;
  }
  run.readFailures = 0;
  if (run.cursor) {
    run.cursor->finish();
    run.cursor->draw(frame.segment->data(), frameStride, frameWidth, frameHeight, scale, fit.x,
                     fit.y);
  }
  auto sample = media::SampleBuffer::makeVideo(std::move(frame.buffer), monotonicTime(capturedAt),
                                               media::kTimeInvalid);
  run.haveFrame = true;
  ++framesDelivered_;
  deliver(targets, sample, sc::kStreamOutputScreen);
  return nullptr;
}

void X11Stream::deliver(const std::vector<Output>& targets, const media::SampleBufferRef& sample,
                        std::int64_t type) {
  if (auto self = self_.lock()) sc::StreamOutputs::deliver(self, targets, sample, type);
}

}  // namespace scm::x11
