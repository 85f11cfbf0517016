#include "CaptureModule/platform/x11/X11Stream.h"

#include <asio/post.hpp>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "CaptureModule/platform/capture/FrameInfo.h"
#include "CaptureModule/platform/frames/Scaler.h"
#include "CaptureModule/platform/x11/ApplicationGrabber.h"
#include "CaptureModule/platform/x11/CursorOverlay.h"
#include "CaptureModule/platform/x11/DisplayGrabber.h"
#include "CaptureModule/platform/x11/PaintCounter.h"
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

// A frame's changed rectangles as its receiver gets them: few, inside the frame.
constexpr std::size_t kMostDirtyRects = 16;
constexpr std::int64_t kDirtySlack = 1024;
// The scaler's areas: each is its own libyuv call.
constexpr std::size_t kMostScaledAreas = 16;
constexpr std::int64_t kScaledSlack = 4096;

// SCM_X11_FULL_FRAMES=1: every frame is read and scaled whole, as when the server cannot say
// where the picture changed (kept to compare the two).
bool fullFramesFromEnvironment() {
  const char* value = std::getenv("SCM_X11_FULL_FRAMES");
  return value && std::string_view(value) == "1";
}

std::vector<sys::Rect> pointRects(const frames::Region& region) {
  std::vector<sys::Rect> out;
  out.reserve(region.rects().size());
  for (const frames::Rect& r : region.rects())
    out.push_back({static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
                   static_cast<double>(r.height)});
  return out;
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
  // The source's paints one by one, for the health figures (a display or a window, with
  // DAMAGE); without it a change is counted the way the source's own damage tells of it.
  std::optional<PaintCounter> paints;
  std::uint64_t paintsTaken = 0;  // paints a look has answered for
  // The latest paint a look found no buffer for: not lost, the next frame shows it.
  bool paintWaiting = false;
  std::optional<CursorOverlay> cursor;
  std::optional<SegmentPool> pool;
  ImageReader reader;
  std::shared_ptr<ShmSegment> staging;  // the source's picture when it must be scaled
  bool useShm = false;
  bool haveFrame = false;  // false: read the next frame even when nothing changed
  bool regions = true;     // frames are read by their changes where the server can
  // The staging picture is out of date as a whole (new, resized, a read failed).
  bool stagingWhole = true;
  int stagingWidth = 0, stagingHeight = 0;
  // What the last delivered frame was, for the next frame's changed rectangles.
  bool lastFrameKnown = false;  // false: the next frame changed everywhere
  std::uint64_t lastLayout = 0;
  frames::Rect lastCursor;
  // The frames' place for their receivers.
  const std::uint64_t frameRun = sc::newFrameRun();
  std::uint64_t frameNumber = 0;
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
  run->regions = !fullFramesFromEnvironment();
  // On the event thread: only hands the news to the worker pool. Damage always means a frame
  // is due, so it counts as a change at once (each paint, where they are counted one by one);
  // the pointer's and the window's own events may give none (a pointer pushed against the
  // screen's edge, a window unmapped) and count only once a look finds that they changed the
  // picture.
  const bool window = filter_->kind() == sc::ContentFilter::Kind::window;
  const bool applications = !window && (filter_->includesOnlyApplications() ||
                                        !filter_->applications().empty() ||
                                        !filter_->windows().empty());
  // The root's paints would count those of windows left out of the picture too.
  const bool countsPaints = connection_->hasDamage() && !applications;
  ChangeHandler onChange = [weak = self_] {
    asio::post(tasks::pool(), [weak] {
      if (auto self = weak.lock()) self->wake();
    });
  };
  ChangeHandler onDamage = [weak = self_, countsPaints] {
    asio::post(tasks::pool(), [weak, countsPaints] {
      if (auto self = weak.lock()) {
        if (!countsPaints) self->countChange();
        self->wake();
      }
    });
  };
  if (window) {
    run->source =
        std::make_unique<WindowGrabber>(connection_, filter_->windowID(), onChange, onDamage);
  } else if (applications) {
    WindowSelection selection{filter_->includesOnlyApplications(), filter_->applications(),
                              filter_->windows()};
    run->source = std::make_unique<ApplicationGrabber>(connection_, filter_->displayID(), selection,
                                                       onDamage);
  } else {
    run->source = std::make_unique<DisplayGrabber>(connection_, filter_->displayID(), onDamage);
  }
  if (countsPaints) {
    // Made after the source's own damage, so that the server tells of a paint here first.
    const xcb_drawable_t drawable = window ? static_cast<xcb_drawable_t>(filter_->windowID())
                                           : connection_->screen().root;
    run->paints.emplace(connection_, drawable, [weak = self_] {
      if (auto self = weak.lock()) self->health().noteSourceChange();
    });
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
  bool withVideo = false;
  {
    std::lock_guard lock(mutex_);
    audioTargets = outputs_.of(sc::kStreamOutputAudio);
    withVideo = !outputs_.of(sc::kStreamOutputScreen).empty();
  }
  if (configuration_->capturesAudio && systemAudio_ && !audioTargets.empty()) {
    // The capture stops (and so calls no more) before the run ends; samples go straight to the
    // outputs' queues, never through the stream's lock, so the sound server is never held up.
    auto onSample = [weak = self_, audioTargets](media::SampleBufferRef sample) {
      if (auto self = weak.lock()) self->deliver(audioTargets, sample, sc::kStreamOutputAudio);
    };
    run->audio = systemAudio_->makeCapture(*configuration_, std::move(onSample));
    run->audio->setReconnectHandler([weak = self_] {
      if (auto self = weak.lock()) self->health().noteAudioReconnect();
    });
    auto started = std::make_shared<std::promise<rt::ErrorRef>>();
    auto result = started->get_future();
    // Without a sound server a share of the screen goes on without its sound (and gets it once
    // a server answers); a capture of audio alone fails, having nothing else to deliver.
    using WithoutServer = sc::SystemAudioCapture::WithoutServer;
    run->audio->start(withVideo ? WithoutServer::wait : WithoutServer::fail,
                      [started](rt::ErrorRef error) { started->set_value(std::move(error)); });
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
  // The start is told before production begins: the engine passes frames on only once it has
  // heard of the start, and a still window makes no second frame to make up for a first one
  // that came too early.
  complete(nullptr);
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

std::uint64_t X11Stream::takePaints(Run& run) {
  const std::uint64_t heard = run.paints->paints();
  const std::uint64_t taken = std::exchange(run.paintsTaken, heard);
  return heard - taken;
}

void X11Stream::countChange() {
  if (!changeCounted_.exchange(true, std::memory_order_relaxed)) health().noteSourceChange();
}

void X11Stream::wake() {
  // One wake waiting for the lock is enough: it looks once it has the lock, and so takes every
  // change heard until then. So a look held up by a server that does not answer holds only
  // one more thread of the pool, however many changes come meanwhile.
  if (wakeWaiting_.exchange(true)) return;
  std::lock_guard lock(mutex_);
  wakeWaiting_.store(false);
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
  // Too soon after the last frame: the change waits for the pace, and whatever the source
  // paints meanwhile goes into the same frame.
  pacedChange_ = true;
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
    // Every request of the look is inside: a server that does not answer shows as a worker
    // busy for that long.
    struct Busy {
      sc::StreamHealth& health;
      explicit Busy(sc::StreamHealth& h) : health(h) { health.noteWorkBegan(); }
      ~Busy() { health.noteWorkEnded(); }
    } busy(health());
    try {
      error = produceFrame(*run_, targets);
    } catch (...) {
      error = rt::errorFrom(std::current_exception());
    }
  }
  // Where paints are counted one by one, the frame's read counted what it folded.
  if (std::exchange(pacedChange_, false) && framesDelivered_.load() != delivered &&
      !run_->paints)
    health().notePaced();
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
    if (run.paints) {
      // Each paint since the last look is a frame the host will never see, but for the
      // latest, which the next frame shows (so the one waiting before it is lost too).
      std::uint64_t lost = takePaints(run);
      if (lost > 0) lost -= !std::exchange(run.paintWaiting, true);
      for (; lost > 0; --lost) health().noteNoFreeBuffer();
    } else if (source.changesPending()) {
      countChange();  // the change before what became of it
      health().noteNoFreeBuffer();
    }
    return nullptr;
  }
  // Read by its changes when the server can say where they are; the damage then stays on the
  // server until the read takes it. A change heard from now on is one for the next look.
  const bool byChanges = run.regions && source.readsChanges(run.reader, run.useShm);
  // Paints heard so far go into this look's frame, or into none when it reads nothing.
  const bool waitedForBuffer = run.paints && std::exchange(run.paintWaiting, false);
  const std::uint64_t paints = run.paints ? takePaints(run) + waitedForBuffer : 0;
  const bool counted =
      changeCounted_.exchange(false, std::memory_order_relaxed) || paints > 0;
  bool changed = source.takeChanges(byChanges);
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
  if (!counted) health().noteSourceChange();      // a change no damage told of (pointer, window)

  SegmentPool::Frame frame = run.pool->acquire(&run.useShm);
  SegmentPool::History& history = *frame.history;
  const int frameWidth = static_cast<int>(run.pool->width());
  const int frameHeight = static_cast<int>(run.pool->height());
  const std::size_t frameStride = run.pool->bytesPerRow();
  const frames::Rect wholeFrame{0, 0, frameWidth, frameHeight};
  const frames::Rect wholeSource{0, 0, width, height};
  const TimePoint capturedAt = std::chrono::steady_clock::now();
  FitRect fit{0, 0, frameWidth, frameHeight};
  double scale = 1.0;
  rt::ErrorRef error;
  bool opaque = false;
  // What changed since the stream's previous frame, in this frame's pixels; `everything` when
  // that is not known.
  frames::Region dirty;
  bool everything = !byChanges;
  frames::Region sourceChanged, written;
  std::uint64_t layout = 0;
  if (width == frameWidth && height == frameHeight) {
    // The server writes the frame itself: all of it, or what the buffer lacks.
    if (byChanges) {
      frames::Region stale =
          history.whole || history.layout != 0 ? frames::Region(wholeFrame) : history.stale;
      stale.add(history.cursor);
      error =
          source.readChanged(run.reader, *frame.segment, stale, &sourceChanged, &written, &opaque);
    } else {
      error = source.read(run.reader, *frame.segment, &opaque);
      written = frames::Region(wholeFrame);
    }
    if (!error && !opaque)
      for (const frames::Rect& r : written.rects())
        makeOpaque(frame.segment->data(), frameStride, r.x, r.y, r.width, r.height);
    if (!error) dirty = sourceChanged;
  } else {
    const std::size_t needed =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (!run.staging || run.staging->size() < needed) {
      run.staging = ShmSegment::make(connection_, needed, &run.useShm);
      run.stagingWhole = true;
    }
    if (width != run.stagingWidth || height != run.stagingHeight) run.stagingWhole = true;
    // The staging picture is always the latest: only what changed is read into it.
    if (byChanges && run.staging->shared()) {
      const frames::Region stale =
          run.stagingWhole ? frames::Region(wholeSource) : frames::Region();
      error =
          source.readChanged(run.reader, *run.staging, stale, &sourceChanged, &written, &opaque);
    } else {
      error = source.read(run.reader, *run.staging, &opaque);
      everything = true;
    }
    if (!error) {
      run.stagingWhole = false;
      run.stagingWidth = width;
      run.stagingHeight = height;
      if (width != run.fittedWidth || height != run.fittedHeight) {
        run.fit = fitInside(width, height, frameWidth, frameHeight);
        run.fittedWidth = width;
        run.fittedHeight = height;
        ++run.layout;
      }
      fit = run.fit;
      layout = run.layout;
      scale = static_cast<double>(fit.width) / width;
      if (everything)
        run.pool->forgetAll();
      else
        run.pool->noteChange(sourceChanged);
      const std::size_t sourceStride = static_cast<std::size_t>(width) * 4;
      if (everything || history.whole || history.layout != run.layout) {
        // The bars are there already unless the layout changed or a cursor was drawn over them.
        const bool paintBars = history.layout != run.layout ||
                               !frames::Region(frames::Rect{fit.x, fit.y, fit.width, fit.height})
                                    .contains(history.cursor);
        scaleInto(run.staging->data(), sourceStride, width, height, frame.segment->data(),
                  frameStride, frameWidth, frameHeight, fit, paintBars);
        written = frames::Region(wholeFrame);
      } else {
        frames::Region areas = frames::scaledArea(history.stale, width, height, fit);
        areas.add(history.cursor);
        areas.simplify(kMostScaledAreas, kScaledSlack);
        written = frames::scaleAreasInto(run.staging->data(), sourceStride, width, height,
                                         frame.segment->data(), frameStride, frameWidth,
                                         frameHeight, fit, areas);
      }
      dirty = frames::scaledArea(sourceChanged, width, height, fit);
    }
  }
  if (error) {
    // Nothing kept can be trusted any more, nor is it known what the next frame changes.
    run.pool->forgetAll();
    run.stagingWhole = true;
    run.lastFrameKnown = false;
    run.haveFrame = false;  // read again at the next tick, changed or not
    if (auto fault = source.fault()) return fault;
    if (connection_->lost()) return connection_->lostError();
    // A server that does not answer in time is hung: waiting on would only hold the stream.
    if (error->domain() == kErrorDomain && error->code() == kErrorTimedOut) return error;
    return ++run.readFailures >= kMaxReadFailures ? error : nullptr;
  }
  run.readFailures = 0;
  if (width == frameWidth && height == frameHeight) {
    if (everything)
      run.pool->forgetAll();
    else
      run.pool->noteChange(sourceChanged);
  }
  history.layout = layout;
  history.whole = false;
  history.stale.clear();
  history.cursor = {};
  if (run.cursor) {
    run.cursor->finish();
    run.cursor->draw(frame.segment->data(), frameStride, frameWidth, frameHeight, scale, fit.x,
                     fit.y);
    history.cursor = run.cursor->area(frameWidth, frameHeight, scale, fit.x, fit.y);
  }
  // The receiver's rectangles: the picture's changes and the cursor's old and new places.
  if (!run.lastFrameKnown || layout != run.lastLayout) everything = true;
  if (everything) {
    dirty = frames::Region(wholeFrame);
  } else {
    dirty.add(run.lastCursor);
    dirty.add(history.cursor);
    dirty.intersect(wholeFrame);
    dirty.simplify(kMostDirtyRects, kDirtySlack);
  }
  run.lastCursor = history.cursor;
  run.lastLayout = layout;
  run.lastFrameKnown = byChanges;
  if (byChanges) ++framesReadByChanges_;
  pixelsWritten_ += static_cast<std::uint64_t>(written.area());

  auto sample = media::SampleBuffer::makeVideo(std::move(frame.buffer), monotonicTime(capturedAt),
                                               media::kTimeInvalid);
  sample->setAttachments(sc::completeFrameInfo(pointRects(dirty), run.frameRun, ++run.frameNumber));
  run.haveFrame = true;
  ++framesDelivered_;
  health().noteFrameHandedOver();
  // One paint became the frame, the rest folded into it: for want of a buffer when it waited
  // for one, else for the pace.
  if (paints > 1 && waitedForBuffer) {
    for (std::uint64_t folded = paints - 1; folded > 0; --folded) health().noteNoFreeBuffer();
  } else if (paints > 1) {
    health().notePaced(paints - 1);
  }
  deliver(targets, sample, sc::kStreamOutputScreen);
  return nullptr;
}

void X11Stream::deliver(const std::vector<Output>& targets, const media::SampleBufferRef& sample,
                        std::int64_t type) {
  if (auto self = self_.lock()) sc::StreamOutputs::deliver(self, targets, sample, type);
}

}  // namespace scm::x11
