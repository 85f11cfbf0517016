#pragma once
// One recording from the sound server on a connection of its own: the monitor of the default
// output (system audio) or the default input (the microphone), as interleaved float32 frames
// at a fixed rate and channel count, each chunk stamped with the steady-clock time at which
// its first frame was captured (the stream's latency taken off the time it is read). While the
// audio is contiguous its times are too: each chunk starts exactly where the one before ended,
// and only when they have strayed more than 20 ms from the estimate for 100 ms (frames lost in
// an overrun, clocks drifted apart) do they step, once, towards it.
//
// It follows the default device: it subscribes to the server's change events and, when the
// default output (or input) changes, moves its stream to the new device's monitor (or to the
// new input) without a new stream. A move that the server makes itself is followed too.
//
// With `excludeProcess` it leaves this process's playback out. While this process plays
// nothing on the default output, the output's monitor is exactly that, and is recorded as
// without exclusion. While it plays, the recorder records every other playback stream on the
// output separately (a per-stream monitor, as level meters do) and mixes them itself as soon as
// every playing stream has delivered its part (200 ms behind real time at most; on a 10 ms
// timer while nothing plays). Each switch is said once in the log, and the audio's times follow
// on across it: going to the mix, the monitor stops at once (so this process is not heard) and
// the mix carries on from the monitor's last frame, silent until the other streams' monitors
// deliver (a few tens of ms of their sound are missed); going back, the mix runs until the
// monitor delivers and hands over at the monitor's first frame, with nothing missed or doubled.
// Playback streams come and go with the server's events.
//
// A lost server (killed, restarted): with `reconnect` the recorder says so once, delivers
// nothing for the gap, tries again with a back-off from 100 ms doubling up to 2 s, and says
// once when it reconnects and once when audio is back. Without it, `ended` is called once.
// With `waitForServer`, a server that is not there at the start is treated the same way.
//
// Owned by one capture or capture session. Every libpulse call runs on the recorder's loop
// thread or under its loop lock; every wait on the server is bounded by `timeout`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/platform/pulse/Loop.h"
#include "CaptureModule/platform/runtime/Error.h"

namespace scm::pulse {

enum class Target { outputMonitor, input };

struct RecorderOptions {
  std::string server;  // empty: libpulse's own choice ($PULSE_SERVER, the user's socket)
  Target target = Target::outputMonitor;
  std::uint32_t sampleRate = 48000;
  std::uint32_t channels = 2;
  bool reconnect = false;
  // With reconnect: a server that does not answer the start (none runs, or it hangs) is waited
  // for as a lost one is; the start then succeeds without audio.
  bool waitForServer = false;
  bool excludeProcess = false;  // outputMonitor only
  std::chrono::milliseconds timeout{3000};
  std::string name = "System audio";  // how the log names it
};

struct RecorderCallbacks {
  using Clock = std::chrono::steady_clock;
  // Loop thread, loop lock held; must not block. `frames` interleaved float32 frames.
  std::function<void(const void* bytes, std::size_t frames, Clock::time_point captured)> data;
  // Once per start(), on a worker of the shared pool: null once audio flows, or the error.
  std::function<void(rt::ErrorRef)> started;
  // Once, on a worker of the shared pool, when a recorder without reconnect lost the server.
  std::function<void(rt::ErrorRef)> ended;
  // Loop thread, loop lock held; must not block: audio flows again after a lost server (said
  // in the log at the same time).
  std::function<void()> resumed;
};

class Recorder {
 public:
  Recorder(RecorderOptions options, RecorderCallbacks callbacks);
  ~Recorder();  // stop()
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Connects and starts recording; `started` says how it went, within `timeout`. Once only.
  void start();
  // Ends recording: once it returns no data callback runs or begins. A start still under way
  // completes with an error. Idempotent; any thread. The data callback must neither call it
  // nor release the recorder's owner (it runs inside the recorder's reading).
  void stop();

  // The errors this backend reports (domain "PulseAudio", code the libpulse error number).
  static rt::ErrorRef error(int code, const std::string& message);

 private:
  struct Input;
  enum class Phase { idle, starting, running, lost, stopped };
  enum class Mode { none, monitor, mix };  // how an excluding recorder records

  void connect();
  void teardown();
  void onReady();
  void queryTarget();
  void useDevice(const std::string& device, std::uint32_t sinkIndex);
  void listSinkInputs();
  // Forgets what is known of the output's playback streams and the mode chosen from them.
  void forgetPlayback();
  void considerSinkInput(const pa_sink_input_info& info);
  void addInput(std::uint32_t sinkInput);
  void removeInput(std::uint32_t sinkInput);
  void sinkInputGone(std::uint32_t sinkInput);
  void updateMode();
  void mixOthers();
  void recordMonitor();
  bool mixing() const { return mode_ == Mode::mix || handover_; }
  void inputReady();
  void inputGone(Input& input);
  void onLost(int code, const std::string& reason);
  // The start found no server answering: succeed without audio and try as after a loss.
  void waitForServer(const std::string& reason);
  void retry();
  void finishStart(rt::ErrorRef error);
  void failStart(int code, const std::string& message);
  void read(Input& input, pa_stream* stream);
  static void follow(Input& input, RecorderCallbacks::Clock::duration offset,
                     RecorderCallbacks::Clock::time_point now);
  void mix();
  void finishHandover();
  void deliverMonitor(const void* data, std::size_t frames,
                      RecorderCallbacks::Clock::time_point captured);

  static void onContextState(pa_context* context, void* self);
  static void onEvent(pa_context*, pa_subscription_event_type_t type, std::uint32_t index,
                      void* self);
  static void onServerInfo(pa_context*, const pa_server_info* info, void* self);
  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* self);
  static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* self);
  static void onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol, void* self);
  static void onListDone(pa_context*, const pa_sink_input_info* info, int eol, void* self);
  static void onStreamState(pa_stream* stream, void* input);
  static void onRead(pa_stream* stream, std::size_t bytes, void* input);
  static void onMoved(pa_stream* stream, void* input);

  const RecorderOptions options_;
  const RecorderCallbacks callbacks_;
  const pa_sample_spec spec_;
  const std::size_t frameBytes_;

  std::mutex stopMutex_;        // serialises stop() callers around loop_
  std::unique_ptr<Loop> loop_;  // null once stopped
  pa_mainloop_api* api_;

  // Loop thread or loop lock only.
  Phase phase_ = Phase::idle;
  ContextPtr context_;
  std::vector<std::unique_ptr<Input>> inputs_;
  std::string device_;                          // the source recorded from
  std::uint32_t sinkIndex_ = PA_INVALID_INDEX;  // the output it monitors
  Timer startTimer_, retryTimer_, attemptTimer_, mixTimer_, recheckTimer_;
  std::chrono::milliseconds backoff_{0};
  bool saidReconnecting_ = false;
  bool ran_ = false;  // audio flowed at least once
  // Excluding only: the playback streams on the output, this process's and the others'.
  std::vector<std::uint32_t> ownInputs_, otherInputs_;
  bool listed_ = false;  // the first listing of playback streams is in
  Mode mode_ = Mode::none;
  bool handover_ = false;  // back to the monitor, the mix still running until it delivers
  std::optional<RecorderCallbacks::Clock::time_point> handoverAt_;  // the monitor's first frame
  // Back on the monitor alone: where the mix's times ended (it may have run ahead of the
  // monitor while the loop was held up); the monitor's frames before it are not handed on.
  std::optional<RecorderCallbacks::Clock::time_point> mixEndedAt_;
  RecorderCallbacks::Clock::time_point mixOrigin_;
  std::int64_t mixedFrames_ = 0;
  std::vector<float> mixBuffer_;
};

}  // namespace scm::pulse
