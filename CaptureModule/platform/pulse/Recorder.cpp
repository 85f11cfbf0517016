#include "CaptureModule/platform/pulse/Recorder.h"

#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cmath>
#include <cstring>

#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/tasks/Task.h"

namespace scm::pulse {

namespace {

using Clock = RecorderCallbacks::Clock;
using namespace std::chrono_literals;

constexpr pa_usec_t kFragment = 10000;  // 10 ms a read
constexpr auto kMixDelay = 20ms;        // how far behind real time silence is mixed
constexpr auto kLongestLag = 200ms;     // how far behind the mixer waits for a stream at most
constexpr auto kIdle = 200ms;           // a stream silent this long (paused) is not waited for
constexpr auto kMixTick = 10ms;
constexpr auto kFirstRetry = 100ms;
constexpr auto kLongestRetry = 2000ms;
constexpr auto kLongestFifo = 1000ms;
constexpr auto kResync = 20ms;   // how far the times may stray from the estimate
constexpr auto kSettle = 100ms;  // how long they must have strayed before they follow it
constexpr auto kRecheck = 250ms;

pa_usec_t usec(std::chrono::milliseconds d) { return static_cast<pa_usec_t>(d.count()) * 1000; }

void post(const std::function<void(rt::ErrorRef)>& callback, rt::ErrorRef error) {
  if (!callback) return;
  asio::post(tasks::pool(), [callback, error = std::move(error)] { callback(error); });
}

std::string errorText(pa_context* context) {
  return context ? pa_strerror(pa_context_errno(context)) : "no connection";
}

int errorCode(pa_context* context) { return context ? pa_context_errno(context) : PA_ERR_UNKNOWN; }

}  // namespace

// One record stream: the device itself, or (excluding) one playback stream's monitor with the
// frames that wait for the mixer.
struct Recorder::Input {
  Recorder* owner;
  std::uint32_t sinkInput = PA_INVALID_INDEX;
  StreamPtr stream;
  bool ready = false;
  std::vector<float> fifo;        // interleaved frames not mixed yet
  Clock::time_point fifoStart{};  // capture time of fifo's first frame
  // Capture times of contiguous reads: `origin` (the first frame's), then `counted` frames.
  std::optional<Clock::time_point> origin;
  std::int64_t counted = 0;
  // The device's stream at its start: when it was first read, and the earliest estimate of
  // its first frame since (its audio waits in the stream meanwhile).
  std::optional<Clock::time_point> firstRead;
  Clock::time_point firstEstimate{};
  // Since when every read's estimate has been more than kResync off, on the same side, and
  // the offset nearest to the times of those.
  std::optional<Clock::time_point> strayingSince;
  Clock::duration leastStray{};
  // The capture time of the frame after the last read.
  Clock::time_point next() const {
    return origin.value_or(Clock::time_point{}) +
           std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(counted) * 1e9 /
                                                              owner->options_.sampleRate));
  }
  Clock::time_point lastArrival{};  // when it last delivered frames
  Clock::time_point added = Clock::now();
};

namespace {
template <typename T>
void insertOnce(std::vector<T>& set, T value) {
  if (std::find(set.begin(), set.end(), value) == set.end()) set.push_back(value);
}
template <typename T>
void eraseValue(std::vector<T>& set, T value) {
  set.erase(std::remove(set.begin(), set.end(), value), set.end());
}
}  // namespace

rt::ErrorRef Recorder::error(int code, const std::string& message) {
  return rt::makeError("PulseAudio", code, message);
}

Recorder::Recorder(RecorderOptions options, RecorderCallbacks callbacks)
    : options_(std::move(options)),
      callbacks_(std::move(callbacks)),
      spec_{PA_SAMPLE_FLOAT32NE, options_.sampleRate, static_cast<std::uint8_t>(options_.channels)},
      frameBytes_(sizeof(float) * options_.channels),
      loop_(std::make_unique<Loop>()),
      api_(loop_->api()) {}

Recorder::~Recorder() { stop(); }

void Recorder::start() {
  std::lock_guard guard(stopMutex_);
  if (!loop_) return finishStart(error(PA_ERR_BADSTATE, options_.name + " was already stopped"));
  Loop::Lock lock(*loop_);
  if (phase_ != Phase::idle) return;
  if (!pa_sample_spec_valid(&spec_)) {
    phase_ = Phase::starting;
    return failStart(PA_ERR_INVALID,
                     "unsupported audio format: " + std::to_string(options_.sampleRate) + " Hz, " +
                         std::to_string(options_.channels) + " channels");
  }
  phase_ = Phase::starting;
  startTimer_.arm(api_, usec(options_.timeout), [this] {
    const std::string reason = "the sound server did not answer within " +
                               std::to_string(options_.timeout.count()) + " ms";
    if (options_.waitForServer) return waitForServer(reason);
    failStart(PA_ERR_TIMEOUT, reason);
  });
  connect();
}

void Recorder::stop() {
  std::unique_ptr<Loop> loop;
  {
    std::lock_guard guard(stopMutex_);
    if (!loop_) return;
    {
      std::optional<Loop::Lock> lock;
      if (!loop_->inLoopThread()) lock.emplace(*loop_);
      if (phase_ == Phase::starting) finishStart(error(PA_ERR_KILLED, options_.name + " stopped"));
      phase_ = Phase::stopped;
      startTimer_.cancel();
      retryTimer_.cancel();
      attemptTimer_.cancel();
      mixTimer_.cancel();
      recheckTimer_.cancel();
      teardown();
    }
    loop = std::move(loop_);
  }
  Loop::stopFromAnyThread(std::move(loop));
}

void Recorder::connect() {
  std::unique_ptr<pa_proplist, PropertiesFree> props(pa_proplist_new());
  pa_proplist_sets(props.get(), PA_PROP_APPLICATION_NAME, "CaptureModule");
  pa_proplist_sets(props.get(), PA_PROP_MEDIA_ROLE, "production");
  context_.reset(pa_context_new_with_proplist(api_, "CaptureModule", props.get()));
  if (!context_) return onLost(PA_ERR_INTERNAL, "libpulse could not make a connection");
  pa_context_set_state_callback(context_.get(), &Recorder::onContextState, this);
  const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
  pa_context* attempt = context_.get();
  // A failure inside the call may already have been handled through the state callback.
  if (pa_context_connect(attempt, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 &&
      context_.get() == attempt)
    onLost(errorCode(attempt), errorText(attempt));
}

void Recorder::teardown() {
  for (auto& input : inputs_) {
    pa_stream_set_state_callback(input->stream.get(), nullptr, nullptr);
    pa_stream_set_read_callback(input->stream.get(), nullptr, nullptr);
    pa_stream_set_moved_callback(input->stream.get(), nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(input->stream.get())))
      pa_stream_disconnect(input->stream.get());
  }
  inputs_.clear();
  mixTimer_.cancel();
  recheckTimer_.cancel();
  if (context_) {
    pa_context_set_state_callback(context_.get(), nullptr, nullptr);
    pa_context_set_subscribe_callback(context_.get(), nullptr, nullptr);
    pa_context_disconnect(context_.get());
    context_.reset();
  }
  device_.clear();
  sinkIndex_ = PA_INVALID_INDEX;
  forgetPlayback();
}

void Recorder::forgetPlayback() {
  ownInputs_.clear();
  otherInputs_.clear();
  listed_ = false;
  mode_ = Mode::none;
  handover_ = false;
  handoverAt_.reset();
  mixEndedAt_.reset();
}

void Recorder::onContextState(pa_context* context, void* self) {
  auto& r = *static_cast<Recorder*>(self);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY:
      return r.onReady();
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      return r.onLost(errorCode(context), errorText(context));
    default:
      return;
  }
}

void Recorder::onReady() {
  auto* c = context_.get();
  pa_context_set_subscribe_callback(c, &Recorder::onEvent, this);
  auto mask = static_cast<pa_subscription_mask_t>(
      PA_SUBSCRIPTION_MASK_SERVER |
      (options_.excludeProcess ? PA_SUBSCRIPTION_MASK_SINK_INPUT : 0));
  forget(pa_context_subscribe(c, mask, nullptr, nullptr));
  queryTarget();
}

void Recorder::queryTarget() {
  if (!context_ || pa_context_get_state(context_.get()) != PA_CONTEXT_READY) return;
  forget(pa_context_get_server_info(context_.get(), &Recorder::onServerInfo, this));
}

void Recorder::onServerInfo(pa_context* c, const pa_server_info* info, void* self) {
  auto& r = *static_cast<Recorder*>(self);
  if (!info) return r.onLost(errorCode(c), errorText(c));
  if (r.options_.target == Target::input) {
    const char* name = info->default_source_name ? info->default_source_name : "";
    forget(pa_context_get_source_info_by_name(c, name, &Recorder::onSourceInfo, self));
  } else {
    const char* name = info->default_sink_name ? info->default_sink_name : "";
    forget(pa_context_get_sink_info_by_name(c, name, &Recorder::onSinkInfo, self));
  }
}

void Recorder::onSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* self) {
  auto& r = *static_cast<Recorder*>(self);
  if (eol < 0) {
    if (r.phase_ == Phase::starting)
      return r.failStart(
          errorCode(c), "the sound server has no default output to monitor (" + errorText(c) + ")");
    return;  // keep recording what it records
  }
  if (info && info->monitor_source_name) r.useDevice(info->monitor_source_name, info->index);
}

void Recorder::onSourceInfo(pa_context* c, const pa_source_info* info, int eol, void* self) {
  auto& r = *static_cast<Recorder*>(self);
  if (eol < 0) {
    if (r.phase_ == Phase::starting)
      return r.failStart(errorCode(c),
                         "the sound server has no default input (" + errorText(c) + ")");
    return;
  }
  if (!info) return;
  if (info->monitor_of_sink != PA_INVALID_INDEX) {
    if (r.phase_ == Phase::starting)
      return r.failStart(PA_ERR_NOENTITY,
                         "the default input is the monitor of an output, not a microphone");
    return;
  }
  r.useDevice(info->name, PA_INVALID_INDEX);
}

void Recorder::useDevice(const std::string& device, std::uint32_t sinkIndex) {
  if (device == device_) return;
  const bool first = device_.empty();
  device_ = device;
  if (!first) rt::log("🎵 " + options_.name + " follows the new default device: " + device);
  if (options_.excludeProcess) {
    // The playback streams of another output: monitor those instead.
    while (!inputs_.empty()) removeInput(inputs_.back()->sinkInput);
    mixTimer_.cancel();
    forgetPlayback();
    sinkIndex_ = sinkIndex;
    return listSinkInputs();
  }
  if (!first && !inputs_.empty()) {
    forget(pa_context_move_source_output_by_name(context_.get(),
                                                 pa_stream_get_index(inputs_.front()->stream.get()),
                                                 device.c_str(), nullptr, nullptr));
    return;
  }
  addInput(PA_INVALID_INDEX);
}

void Recorder::listSinkInputs() {
  forget(pa_context_get_sink_input_info_list(context_.get(), &Recorder::onListDone, this));
}

void Recorder::onListDone(pa_context* c, const pa_sink_input_info* info, int eol, void* self) {
  auto& r = *static_cast<Recorder*>(self);
  if (info) return r.considerSinkInput(*info);
  if (eol < 0) return r.onLost(errorCode(c), errorText(c));
  if (r.phase_ == Phase::stopped) return;
  r.listed_ = true;
  r.updateMode();
  if (r.context_) r.inputReady();
}

void Recorder::onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int, void* self) {
  if (info) static_cast<Recorder*>(self)->considerSinkInput(*info);
}

void Recorder::considerSinkInput(const pa_sink_input_info& info) {
  const char* pid = pa_proplist_gets(info.proplist, PA_PROP_APPLICATION_PROCESS_ID);
  const bool own = pid && std::to_string(getpid()) == pid;
  const bool here = info.sink == sinkIndex_;
  auto& streams = own ? ownInputs_ : otherInputs_;
  if (here)
    insertOnce(streams, info.index);
  else
    eraseValue(streams, info.index);
  if (!own && mode_ == Mode::mix) {
    const bool wanted = here;
    auto found = std::find_if(inputs_.begin(), inputs_.end(),
                              [&](auto& i) { return i->sinkInput == info.index; });
    if (wanted && found == inputs_.end()) addInput(info.index);
    if (!wanted && found != inputs_.end()) removeInput(info.index);
  }
  if (context_) updateMode();
}

void Recorder::sinkInputGone(std::uint32_t sinkInput) {
  eraseValue(ownInputs_, sinkInput);
  eraseValue(otherInputs_, sinkInput);
  removeInput(sinkInput);
  updateMode();
}

// The output's monitor while this process plays nothing there, else the mix of the others.
void Recorder::updateMode() {
  if (!listed_ || phase_ == Phase::stopped) return;
  const Mode wanted = ownInputs_.empty() ? Mode::monitor : Mode::mix;
  if (wanted == mode_) return;
  if (wanted == Mode::mix) return mixOthers();
  recordMonitor();
}

void Recorder::mixOthers() {
  if (mode_ != Mode::none)
    rt::log("🎵 " + options_.name +
            ": this process plays on the output; mixing the other applications' playback");
  if (!handover_) {
    // The mix follows on from the monitor's last frame.
    auto origin = Clock::now() - kMixDelay;
    auto monitor = std::find_if(inputs_.begin(), inputs_.end(),
                                [](auto& i) { return i->sinkInput == PA_INVALID_INDEX; });
    if (monitor != inputs_.end() && (*monitor)->origin) origin = (*monitor)->next();
    mixOrigin_ = origin;
    mixedFrames_ = 0;
    mixTimer_.arm(api_, usec(kMixTick), [this] { mix(); });
  }
  handover_ = false;
  handoverAt_.reset();
  removeInput(PA_INVALID_INDEX);
  mode_ = Mode::mix;
  const auto others = otherInputs_;
  for (auto index : others) {
    if (!context_) return;  // lost on the way
    auto found = std::find_if(inputs_.begin(), inputs_.end(),
                              [&](auto& i) { return i->sinkInput == index; });
    if (found == inputs_.end()) addInput(index);
  }
}

void Recorder::recordMonitor() {
  if (mode_ != Mode::none) {
    rt::log("🎵 " + options_.name +
            ": this process no longer plays on the output; recording the output's monitor");
    handover_ = true;  // the mix runs on until the monitor delivers
  }
  mode_ = Mode::monitor;
  addInput(PA_INVALID_INDEX);
}

void Recorder::onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                       void* self) {
  auto& r = *static_cast<Recorder*>(self);
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    // PipeWire may announce the change before its server information shows it: ask again a
    // little later too.
    r.recheckTimer_.arm(r.api_, usec(kRecheck), [&r] { r.queryTarget(); });
    return r.queryTarget();
  }
  if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT || r.sinkIndex_ == PA_INVALID_INDEX) return;
  if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) return r.sinkInputGone(index);
  forget(pa_context_get_sink_input_info(c, index, &Recorder::onSinkInputInfo, self));
}

void Recorder::addInput(std::uint32_t sinkInput) {
  auto input = std::make_unique<Input>();
  input->owner = this;
  input->sinkInput = sinkInput;
  input->stream.reset(pa_stream_new(context_.get(), options_.name.c_str(), &spec_, nullptr));
  if (!input->stream) return onLost(errorCode(context_.get()), errorText(context_.get()));
  auto* s = input->stream.get();
  if (sinkInput != PA_INVALID_INDEX) pa_stream_set_monitor_stream(s, sinkInput);
  pa_stream_set_state_callback(s, &Recorder::onStreamState, input.get());
  pa_stream_set_read_callback(s, &Recorder::onRead, input.get());
  // An excluding recorder follows its output itself (it must learn the output's streams).
  if (sinkInput == PA_INVALID_INDEX && !options_.excludeProcess)
    pa_stream_set_moved_callback(s, &Recorder::onMoved, input.get());
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // (uint32_t)-1: the server's choice
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragment, &spec_));
  auto flags =
      static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE);
  inputs_.push_back(std::move(input));
  if (pa_stream_connect_record(s, device_.c_str(), &attr, flags) < 0) {
    if (sinkInput == PA_INVALID_INDEX)
      return onLost(errorCode(context_.get()), errorText(context_.get()));
    removeInput(sinkInput);
    if (mixing()) mix();  // no longer waited for
  }
}

void Recorder::removeInput(std::uint32_t sinkInput) {
  auto found = std::find_if(inputs_.begin(), inputs_.end(),
                            [&](auto& i) { return i->sinkInput == sinkInput; });
  if (found == inputs_.end()) return;
  auto* s = (*found)->stream.get();
  pa_stream_set_state_callback(s, nullptr, nullptr);
  pa_stream_set_read_callback(s, nullptr, nullptr);
  pa_stream_set_moved_callback(s, nullptr, nullptr);
  if (PA_STREAM_IS_GOOD(pa_stream_get_state(s))) pa_stream_disconnect(s);
  inputs_.erase(found);
}

// The server may move the stream itself (PipeWire moves streams to a new default): the
// recorder then records from there, and says so as when it moved the stream.
void Recorder::onMoved(pa_stream* stream, void* in) {
  auto& r = *static_cast<Input*>(in)->owner;
  const char* device = pa_stream_get_device_name(stream);
  if (!device || device == r.device_) return;
  r.device_ = device;
  rt::log("🎵 " + r.options_.name + " follows the new default device: " + r.device_);
}

void Recorder::onStreamState(pa_stream* stream, void* in) {
  auto& input = *static_cast<Input*>(in);
  switch (pa_stream_get_state(stream)) {
    case PA_STREAM_READY:
      input.ready = true;
      if (input.sinkInput == PA_INVALID_INDEX) input.owner->inputReady();
      return;
    case PA_STREAM_FAILED:
    case PA_STREAM_TERMINATED:
      return input.owner->inputGone(input);
    default:
      return;
  }
}

void Recorder::inputGone(Input& input) {
  if (input.sinkInput != PA_INVALID_INDEX) return removeInput(input.sinkInput);
  auto* c = pa_stream_get_context(input.stream.get());
  onLost(errorCode(c), errorText(c));
}

void Recorder::inputReady() {
  attemptTimer_.cancel();
  const bool first = !ran_;
  ran_ = true;
  if (phase_ == Phase::starting) {
    phase_ = Phase::running;
    return finishStart(nullptr);
  }
  if (phase_ == Phase::lost) {
    phase_ = Phase::running;
    saidReconnecting_ = false;
    rt::log("✅ " + options_.name +
            (first ? ": a sound server answers; audio started"
                   : ": the sound server answers again; audio resumed"));
    if (!first && callbacks_.resumed) callbacks_.resumed();
  }
}

void Recorder::onLost(int code, const std::string& reason) {
  switch (phase_) {
    case Phase::starting:
      if (options_.waitForServer)
        return waitForServer("could not connect to the sound server: " + reason);
      return failStart(code, "could not connect to the sound server: " + reason);
    case Phase::running:
      teardown();
      if (!options_.reconnect) {
        phase_ = Phase::stopped;
        return post(callbacks_.ended,
                    error(code, options_.name + " lost the sound server: " + reason));
      }
      rt::log("⚠️ " + options_.name + " lost the sound server (" + reason +
              "); no audio until a server answers");
      phase_ = Phase::lost;
      backoff_ = kFirstRetry;
      retryTimer_.arm(api_, usec(backoff_), [this] { retry(); });
      return;
    case Phase::lost:  // an attempt that failed: wait longer
      teardown();
      backoff_ = std::min<std::chrono::milliseconds>(backoff_ * 2, kLongestRetry);
      attemptTimer_.cancel();
      retryTimer_.arm(api_, usec(backoff_), [this] { retry(); });
      return;
    default:
      return;
  }
}

void Recorder::waitForServer(const std::string& reason) {
  teardown();
  rt::log("⚠️ " + options_.name + ": " + reason + "; no audio until a sound server answers");
  phase_ = Phase::lost;
  saidReconnecting_ = true;  // the line above said it
  backoff_ = kFirstRetry;
  retryTimer_.arm(api_, usec(backoff_), [this] { retry(); });
  finishStart(nullptr);
}

void Recorder::retry() {
  if (phase_ != Phase::lost) return;
  if (!saidReconnecting_) rt::log("🎵 " + options_.name + ": reconnecting to the sound server");
  saidReconnecting_ = true;
  // An attempt that a stuck server never answers counts as failed.
  attemptTimer_.arm(api_, usec(options_.timeout),
                    [this] { onLost(PA_ERR_TIMEOUT, pa_strerror(PA_ERR_TIMEOUT)); });
  connect();
}

void Recorder::finishStart(rt::ErrorRef failure) {
  startTimer_.cancel();
  post(callbacks_.started, std::move(failure));
}

void Recorder::failStart(int code, const std::string& message) {
  if (phase_ != Phase::starting) return;
  teardown();
  phase_ = Phase::stopped;
  finishStart(error(code, options_.name + ": " + message));
}

void Recorder::onRead(pa_stream* stream, std::size_t, void* in) {
  auto& input = *static_cast<Input*>(in);
  input.owner->read(input, stream);
}

// Contiguous audio has contiguous times: each chunk starts exactly where the one before ended,
// however the estimate jitters with the server's period. The estimate is late whenever the
// server hands over audio it held back (a stall on a loaded machine, then a burst): only when
// every estimate for kSettle has been more than kResync off, on one side, do the times follow
// it, in one step by the nearest of those offsets: frames lost in an overrun, a first estimate
// that came late, or the device's clock and ours drifted that far apart.
void Recorder::follow(Input& input, Clock::duration offset, Clock::time_point now) {
  if (std::chrono::abs(offset) <= kResync) {
    input.strayingSince.reset();
    return;
  }
  if (!input.strayingSince ||
      (offset > Clock::duration::zero()) != (input.leastStray > Clock::duration::zero())) {
    input.strayingSince = now;
    input.leastStray = offset;
  } else if (std::chrono::abs(offset) < std::chrono::abs(input.leastStray)) {
    input.leastStray = offset;
  }
  if (now - *input.strayingSince < kSettle) return;
  *input.origin += input.leastStray;
  input.strayingSince.reset();
}

void Recorder::read(Input& input, pa_stream* stream) {
  // The frame at the read index was captured `latency` ago: the source's latency at the last
  // timing update plus what waits here. (Interpolated timing runs ahead when the server is
  // late on a loaded machine, and then dates the audio too early.) Every frame waiting to be
  // read was captured before now, whatever the server reports.
  const std::size_t readable = pa_stream_readable_size(stream);
  const pa_usec_t waiting =
      readable == static_cast<std::size_t>(-1) ? 0 : pa_bytes_to_usec(readable, &spec_);
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream, &latency, &negative) < 0 || negative) latency = 0;
  const auto now = Clock::now();
  const auto estimate = now - std::chrono::microseconds(std::max(latency, waiting));
  // The first estimates of a new stream may all come late (a slow first read, a server that
  // hands over what it held back), and times that started late would have to step back. So
  // the device's first kSettle of audio waits in the stream, where every estimate is one of
  // its first frame, and the times start from the earliest of them. (A playback stream's
  // monitor, mixed, starts at once: the mix has times of its own.)
  bool held = false;
  if (!input.origin && input.sinkInput == PA_INVALID_INDEX) {
    if (!input.firstRead) {
      input.firstRead = now;
      input.firstEstimate = estimate;
    }
    input.firstEstimate = std::min(input.firstEstimate, estimate);
    held = now - *input.firstRead < kSettle;
    if (!held) input.origin = input.firstEstimate;
  } else if (!input.origin) {
    input.origin = estimate;
  } else {
    follow(input, estimate - input.next(), now);
  }
  const double rate = options_.sampleRate;
  // What was readable, and no more: a last peek that finds nothing would cost a call.
  std::size_t left = readable == static_cast<std::size_t>(-1) || held ? 0 : readable;
  while (left > 0) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
    left -= std::min(left, bytes);
    const std::size_t frames = bytes / frameBytes_;
    const auto captured = input.next();
    if (data && frames > 0 && phase_ == Phase::running) {
      if (input.sinkInput == PA_INVALID_INDEX && !handover_) {
        deliverMonitor(data, frames, captured);
      } else {
        if (input.fifo.empty()) input.fifoStart = captured;
        if (input.sinkInput == PA_INVALID_INDEX && !handoverAt_) handoverAt_ = captured;
        input.lastArrival = Clock::now();
        const auto* first = static_cast<const float*>(data);
        input.fifo.insert(input.fifo.end(), first, first + frames * options_.channels);
        const auto longest = static_cast<std::size_t>(
            rate * std::chrono::duration<double>(kLongestFifo).count() * options_.channels);
        if (input.fifo.size() > longest) {
          const std::size_t drop = (input.fifo.size() - longest) / options_.channels;
          input.fifo.erase(input.fifo.begin(), input.fifo.begin() + static_cast<std::ptrdiff_t>(
                                                                        drop * options_.channels));
          input.fifoStart += std::chrono::nanoseconds(static_cast<std::int64_t>(drop * 1e9 / rate));
        }
      }
    }
    // A hole (no data) still stands for its time: nothing is invented for it.
    input.counted += static_cast<std::int64_t>(frames);
    pa_stream_drop(stream);
  }
  // Mixed as soon as every playing stream has delivered up to here. (The mix may end this
  // input's recording: nothing of it is touched after.)
  if (mixing() && phase_ == Phase::running) mix();
}

void Recorder::mix() {
  const double rate = options_.sampleRate;
  const auto channels = options_.channels;
  const auto frameTime = [rate](std::size_t frames) {
    return std::chrono::nanoseconds(
        static_cast<std::int64_t>(static_cast<double>(frames) * 1e9 / rate));
  };
  const auto mixedUpTo = [&] {
    return mixOrigin_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                            static_cast<double>(mixedFrames_) * 1e9 / rate));
  };
  // Mix up to where every playing stream has delivered (a stream just added is waited for
  // until it delivers; one silent for kIdle, as a paused one, is not), kMixDelay behind real
  // time while nothing plays, and never more than kLongestLag behind. Back to the monitor, a
  // stream that has delivered up to the monitor's first frame is not waited for any more.
  const auto now = Clock::now();
  std::optional<Clock::time_point> windowEnd;
  for (auto& input : inputs_) {
    const bool arrived = input->lastArrival != Clock::time_point{};
    Clock::time_point end;
    if (arrived && now - input->lastArrival < kIdle)
      end = input->fifoStart + frameTime(input->fifo.size() / channels);
    else if (!arrived && now - input->added < kIdle)
      end = mixedUpTo();
    else
      continue;
    if (handoverAt_ && input->sinkInput != PA_INVALID_INDEX && end >= *handoverAt_) continue;
    windowEnd = windowEnd ? std::min(*windowEnd, end) : end;
  }
  const auto until = std::max(windowEnd.value_or(now - kMixDelay), now - kLongestLag);
  auto target =
      static_cast<std::int64_t>(std::chrono::duration<double>(until - mixOrigin_).count() * rate);
  std::int64_t count = target - mixedFrames_;
  // More than it waits for a stream at most: the loop was held up; skip ahead, not flood.
  const auto longest = static_cast<std::int64_t>(
      rate * std::chrono::duration<double>(kLongestLag + kLongestLag / 2).count());
  if (count > longest) {
    mixedFrames_ = target - longest;
    count = longest;
  }
  if (count > 0) {
    const auto windowStart = mixedUpTo();
    const auto n = static_cast<std::size_t>(count);
    // Back to the monitor, the other streams' frames from its first frame on are its own.
    std::size_t othersUpTo = n;
    if (handoverAt_)
      othersUpTo = static_cast<std::size_t>(std::clamp<std::int64_t>(
          std::llround(std::chrono::duration<double>(*handoverAt_ - windowStart).count() * rate), 0,
          count));
    mixBuffer_.assign(n * channels, 0.0f);
    for (auto& input : inputs_) {
      if (input->fifo.empty()) continue;
      const std::size_t limit = input->sinkInput == PA_INVALID_INDEX ? n : othersUpTo;
      auto offset = static_cast<std::int64_t>(std::llround(
          std::chrono::duration<double>(input->fifoStart - windowStart).count() * rate));
      std::size_t available = input->fifo.size() / channels;
      std::size_t skip = 0;
      if (offset < 0) {  // frames older than the window: too late to mix
        skip = std::min<std::size_t>(available, static_cast<std::size_t>(-offset));
        offset = 0;
      }
      std::size_t take = 0;
      if (static_cast<std::size_t>(offset) < limit)
        take = std::min(available - skip, limit - static_cast<std::size_t>(offset));
      const float* from = input->fifo.data() + skip * channels;
      float* to = mixBuffer_.data() + static_cast<std::size_t>(offset) * channels;
      for (std::size_t i = 0; i < take * channels; ++i) to[i] += from[i];
      const std::size_t used = skip + take;
      input->fifo.erase(input->fifo.begin(),
                        input->fifo.begin() + static_cast<std::ptrdiff_t>(used * channels));
      input->fifoStart += frameTime(used);
    }
    mixedFrames_ += count;
    if (callbacks_.data && phase_ == Phase::running)
      callbacks_.data(mixBuffer_.data(), n, windowStart);
  }
  if (handoverAt_ && mixedUpTo() >= *handoverAt_) return finishHandover();
  if (!mixTimer_.armed()) mixTimer_.arm(api_, usec(kMixTick), [this] { mix(); });
}

// The mix has reached the monitor's first frame: the monitor alone from here on.
void Recorder::finishHandover() {
  mixTimer_.cancel();
  handover_ = false;
  handoverAt_.reset();
  std::vector<std::uint32_t> others;
  for (auto& input : inputs_)
    if (input->sinkInput != PA_INVALID_INDEX) others.push_back(input->sinkInput);
  for (auto index : others) removeInput(index);
  auto monitor = std::find_if(inputs_.begin(), inputs_.end(),
                              [](auto& i) { return i->sinkInput == PA_INVALID_INDEX; });
  if (monitor == inputs_.end()) return;
  // What it holds from where the mix ended on; its later reads go on from there too.
  auto& input = **monitor;
  mixEndedAt_ = mixOrigin_ + std::chrono::nanoseconds(static_cast<std::int64_t>(
                                 static_cast<double>(mixedFrames_) * 1e9 / options_.sampleRate));
  const std::size_t available = input.fifo.size() / options_.channels;
  if (available > 0 && phase_ == Phase::running)
    deliverMonitor(input.fifo.data(), available, input.fifoStart);
  auto& fifo = input.fifo;
  fifo.clear();
  fifo.shrink_to_fit();
}

void Recorder::deliverMonitor(const void* data, std::size_t frames, Clock::time_point captured) {
  if (!callbacks_.data) return;
  // The frames the mix already covered are not doubled, and the times never step back.
  if (mixEndedAt_) {
    if (captured < *mixEndedAt_) {
      const double rate = options_.sampleRate;
      const auto covered = static_cast<std::size_t>(
          std::llround(std::chrono::duration<double>(*mixEndedAt_ - captured).count() * rate));
      if (covered >= frames) return;
      data = static_cast<const float*>(data) + covered * options_.channels;
      frames -= covered;
      captured += std::chrono::nanoseconds(
          static_cast<std::int64_t>(static_cast<double>(covered) * 1e9 / rate));
    }
    mixEndedAt_.reset();
  }
  callbacks_.data(data, frames, captured);
}

}  // namespace scm::pulse
