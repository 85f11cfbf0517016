// The demo host: uses the capture module the way a video-call host does, through the
// CCaptureManager class found by name in the object runtime, on a real X11 desktop (the
// user's, or a private one with test windows that it starts itself) or on the simulated
// desktop (DemoEnvironment.h). It says which, lists the sources, sets one, captures audio and
// video for a while with a live progress line, stops, writes the last frame as a PNG and prints
// a summary. The module's own log goes whole to a file, so the terminal shows only the host's
// view. Ctrl-C ends the capture early; what the demo started is stopped either way.
//
// Beside the runtime class it uses the manager's C++ extensions as a host would: the module's
// health figures (CaptureStatistics) in the live line and the summary, and every notice of the
// module's healing, said when heard and listed again at the end.
//
// The host's callbacks run on the module's worker threads, one at a time; they only count,
// time and keep the latest record (a reference, no pixel copy), so they never hold up delivery.

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/runtime/ClassRegistry.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/sim/SimStream.h"
#include "CaptureModule/platform/sim/SimulatedDesktop.h"
#include "programs/demo/DemoEnvironment.h"
#include "programs/demo/DemoOptions.h"
#include "programs/demo/DemoSelection.h"
#include "programs/demo/HealthText.h"
#include "programs/demo/PngWriter.h"

namespace scm::demo {
namespace {

using rt::Value;
using Clock = std::chrono::steady_clock;

constexpr auto kCompletionBound = std::chrono::seconds(30);

// Set by SIGINT or SIGTERM: the capture ends early and everything is stopped in order.
volatile std::sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

// What the host's callbacks collect. Shared between the module's threads and main().
struct Reception {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> audioBuffers{0};
  std::mutex mutex;  // guards the fields below
  // The captured audio's level: float samples' squares summed since the last progress line,
  // and over the whole capture.
  double squares = 0, allSquares = 0;
  std::uint64_t samples = 0, allSamples = 0;
  std::optional<rt::Dictionary> lastRecord;
  // Stamp -> callback, as the host measures it: the latest frames' (as many as the module's
  // own window holds, so that the two compare) and the worst of all.
  std::deque<double> latencies;  // seconds
  double latencyWorst = 0;
  // The module's notices: every one heard, and those the progress loop has not said yet.
  std::vector<engine::CaptureNotice> notices;
  std::size_t noticesSaid = 0;
};

double percentileOf(std::deque<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// The terminal's width, so that the progress line rewritten in place never wraps; 0 if unknown.
std::size_t terminalColumns() {
  winsize size{};
  if (ioctl(fileno(stdout), TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 0;
  return size.ws_col - 1u;  // a line that fills the last column wraps in some terminals
}

// The module stamps samples with the host's monotonic clock, so the hand-over latency is the
// time from the stamp to the callback.
// The sum of squares and the count of a linear-PCM float sample's values (nothing for others).
std::pair<double, std::uint64_t> floatSquares(const media::SampleBuffer& sample) {
  const auto* format = sample.formatDescription().get();
  const auto* asbd = format ? format->streamBasicDescription() : nullptr;
  if (!asbd || asbd->mFormatID != media::kAudioFormatLinearPCM || asbd->mBitsPerChannel != 32)
    return {};
  double sum = 0;
  std::uint64_t count = 0;
  for (const auto& data : sample.audioBuffers()) {
    if (!data) continue;
    for (std::size_t i = 0; i + sizeof(float) <= data->size(); i += sizeof(float)) {
      float v;
      std::memcpy(&v, data->data() + i, sizeof v);
      sum += static_cast<double>(v) * v;
      ++count;
    }
  }
  return {sum, count};
}

// A level in dBFS (a full-scale sine reads -3 dB) from a sum of squares, or "silent".
std::string levelOf(double squares, std::uint64_t samples) {
  if (samples == 0 || squares <= 0) return "silent";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f dBFS",
                10 * std::log10(squares / static_cast<double>(samples)));
  return text;
}

double secondsSinceStamp(double timestamp) {
  double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
  return now - timestamp;
}

std::int64_t intOf(const rt::Dictionary& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return 0;
  if (auto* i = it->second.get<std::int64_t>()) return *i;
  if (auto* u = it->second.get<std::uint64_t>()) return static_cast<std::int64_t>(*u);
  return 0;
}
std::string stringOf(const rt::Dictionary& d, const char* key) {
  auto it = d.find(key);
  const std::string* s = it == d.end() ? nullptr : it->second.string();
  return s ? *s : std::string();
}
bool flagOf(const rt::Dictionary& d, const char* key) {
  auto it = d.find(key);
  const bool* b = it == d.end() ? nullptr : it->second.get<bool>();
  return b && *b;
}

// Calls a selector whose one argument is a completion block taking (NSError or nil[, value]),
// and waits for the completion. Returns the error (null on success) and the second argument.
struct Outcome {
  rt::ErrorRef error;
  Value result;
  bool timedOut = false;
};
Outcome request(rt::Object& manager, const std::string& selector, std::vector<Value> leading = {}) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  rt::Block completion = [promise](const std::vector<Value>& args) {
    Outcome outcome;
    if (!args.empty()) outcome.error = args[0].object<const rt::Error>();
    if (args.size() > 1) outcome.result = args[1];
    promise->set_value(std::move(outcome));
  };
  leading.push_back(Value(std::move(completion)));
  rt::invoke(manager, selector, leading);
  if (future.wait_for(kCompletionBound) != std::future_status::ready) {
    Outcome late;
    late.timedOut = true;
    return late;
  }
  return future.get();
}

bool reportFailure(const std::string& what, const Outcome& outcome) {
  if (outcome.timedOut) {
    std::cerr << "error: " << what << " did not complete\n";
    return true;
  }
  if (outcome.error) {
    std::cerr << "error: " << what << " failed: " << outcome.error->localizedDescription() << "\n";
    return true;
  }
  return false;
}

// Pads to `width` characters as a terminal shows them (UTF-8: count code points, not bytes).
std::string padded(std::string text, std::size_t width) {
  std::size_t shown = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++shown;
  // A longer text (a Wayland display's id) still stands apart from the next column.
  text.append(shown < width ? width - shown : 1, ' ');
  return text;
}

void printSources(const rt::Array& sources) {
  std::printf("Capturable sources:\n");
  std::printf("  %s%s%s%s%s\n", padded("#", 4).c_str(), padded("type", 9).c_str(),
              padded("id", 8).c_str(), padded("name", 22).c_str(), "size");
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const rt::Dictionary* s = sources[i].dictionary();
    if (!s) continue;
    std::string size =
        std::to_string(intOf(*s, "width")) + "x" + std::to_string(intOf(*s, "height"));
    std::string notes = flagOf(*s, "isDisplay")   ? "display"
                        : flagOf(*s, "isPopular") ? "popular app"
                                                  : "app";
    if (!flagOf(*s, "isDisplay") && !stringOf(*s, "title").empty())
      notes += " - \"" + stringOf(*s, "title") + "\"";
    std::printf("  %s%s%s%s%s%s\n", padded(std::to_string(i), 4).c_str(),
                padded(stringOf(*s, "type"), 9).c_str(), padded(stringOf(*s, "id"), 8).c_str(),
                padded(stringOf(*s, "name"), 22).c_str(), padded(size, 11).c_str(), notes.c_str());
  }
}

// The source dictionary the options name, or an error text.
std::optional<rt::Dictionary> chooseSource(const DemoOptions& o, const rt::Array& sources,
                                           std::string& error) {
  if (o.sourceTypeAndId)
    return rt::Dictionary{{"type", o.sourceTypeAndId->first}, {"id", o.sourceTypeAndId->second}};
  if (o.sourceIndex) {
    if (*o.sourceIndex >= sources.size() || !sources[*o.sourceIndex].dictionary()) {
      error = "--source=" + std::to_string(*o.sourceIndex) + " is not a row of the table (0.." +
              std::to_string(sources.empty() ? 0 : sources.size() - 1) + ")";
      return std::nullopt;
    }
    return *sources[*o.sourceIndex].dictionary();
  }
  for (const Value& v : sources)
    if (const rt::Dictionary* s = v.dictionary(); s && flagOf(*s, "isDisplay")) return *s;
  error = "the desktop has no display to capture";
  return std::nullopt;
}

// The catalogue's name for a source given only by type and id (the dialog, the picker and
// --source=type:id give no more); empty when the catalogue does not list it.
std::string catalogueName(const rt::Array& sources, const rt::Dictionary& source) {
  const std::string type = stringOf(source, "type"), id = stringOf(source, "id");
  for (const Value& v : sources)
    if (const rt::Dictionary* s = v.dictionary();
        s && stringOf(*s, "type") == type && stringOf(*s, "id") == id)
      return stringOf(*s, "name");
  return {};
}

int run(const DemoOptions& options) {
  std::ofstream logFile(options.logPath, std::ios::trunc);
  if (!logFile) {
    std::cerr << "error: cannot open log file " << options.logPath << "\n";
    return 2;
  }
  auto logMutex = std::make_shared<std::mutex>();
  rt::setLogSink([&logFile, logMutex](std::string_view entry) {
    std::lock_guard lock(*logMutex);
    logFile << entry << '\n';
  });
  struct SinkReset {
    ~SinkReset() { rt::setLogSink({}); }
  } sinkReset;

  std::unique_ptr<DemoEnvironment> environment;
  try {
    environment = DemoEnvironment::prepare(options.platform, std::cout);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  std::printf("Platform: %s\n\n", environment->description().c_str());
  std::fflush(stdout);
  auto desktop = environment->simulatedDesktop();  // null on X11

  rt::ObjectRef manager = rt::createInstance("CCaptureManager");
  if (!manager) {
    std::cerr << "error: the object runtime has no class CCaptureManager\n";
    return 1;
  }
  // The extensions are C++ methods of the manager, not selectors (CaptureExtensions.h).
  auto extended = std::dynamic_pointer_cast<manager::ScreenCaptureManager>(manager);
  if (!extended) {
    std::cerr << "error: CCaptureManager's instance is no ScreenCaptureManager\n";
    return 1;
  }
  for (const char* selector :
       {"getAvailableSourcesWithCompletion:", "setCaptureSource:completion:",
        "setCaptureQuality:height:fps:", "setWebRTCVideoCallback:", "setAudioBufferCallback:",
        "startAudioVideoCapture:", "stopCaptureWithCompletion:", "isCapturing"}) {
    if (!rt::respondsToSelector(*manager, selector)) {
      std::cerr << "error: CCaptureManager does not respond to " << selector << "\n";
      return 1;
    }
  }

  Outcome listed = request(*manager, "getAvailableSourcesWithCompletion:");
  if (reportFailure("listing the sources", listed)) return 1;
  const rt::Array* sources = listed.result.array();
  rt::Array none;
  if (!sources) sources = &none;
  printSources(*sources);

  std::string problem;
  std::optional<rt::Dictionary> source;
  if (options.choose || options.pick) {
    // Where the screenshots go: beside the last frame.
    std::string folder = options.pngPath.find('/') == std::string::npos
                             ? std::string()
                             : options.pngPath.substr(0, options.pngPath.rfind('/') + 1);
    bool answerItself = environment->ownXServer();
    std::string shot = folder + (options.choose ? "chooser-dialog.png" : "picker.png");
    // On Wayland the system picker is the portal's dialog; in the demo's own GNOME session the
    // demo answers it as a person would.
    std::jthread answering;
    if (options.pick && environment->ownWaylandSession())
      answering = std::jthread([&environment] {
        try {
          environment->answerPortalDialog(false);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "The demo could not answer the portal's dialog: %s\n", e.what());
        }
      });
    else if (!answerItself)
      std::printf("\nChoose the source in the %s\n", options.choose ? "dialog" : "picker");
    Chosen chosen = options.choose ? chooseWithDialog(*manager, answerItself, shot)
                                   : chooseWithPicker(*manager, answerItself, shot);
    source = chosen.source;
    problem = chosen.error;
    if (source && answerItself)
      std::printf("\nScreenshot of the %s: %s\n", options.choose ? "chooser dialog" : "picker",
                  shot.c_str());
    if (source)
      std::printf("Chosen: %s %s\n", stringOf(*source, "type").c_str(),
                  stringOf(*source, "id").c_str());
  } else {
    source = chooseSource(options, *sources, problem);
  }
  if (!source) {
    std::cerr << "error: " << problem << "\n";
    return 2;
  }

  auto reception = std::make_shared<Reception>();
  rt::invoke(
      *manager,
      "setWebRTCVideoCallback:", {Value(rt::Block([reception](const std::vector<Value>& args) {
        const rt::Dictionary* record = args.empty() ? nullptr : args[0].dictionary();
        if (!record) return;
        auto stamp = record->find("timestamp");
        const double* timestamp = stamp == record->end() ? nullptr : stamp->second.get<double>();
        double latency = timestamp ? secondsSinceStamp(*timestamp) : -1;
        reception->frames.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(reception->mutex);
        reception->lastRecord = *record;  // shares the pixel bytes, copies none
        if (latency >= 0) {
          reception->latencies.push_back(latency);
          if (reception->latencies.size() > engine::CaptureStatistics::kLatencyWindow)
            reception->latencies.pop_front();
          reception->latencyWorst = std::max(reception->latencyWorst, latency);
        }
      }))});
  rt::invoke(*manager, "setAudioBufferCallback:",
             {Value(rt::Block([reception](const std::vector<Value>& args) {
               reception->audioBuffers.fetch_add(1, std::memory_order_relaxed);
               auto sample = args.empty() ? nullptr : args[0].object<media::SampleBuffer>();
               auto squares = sample ? floatSquares(*sample) : std::pair<double, std::uint64_t>{};
               std::lock_guard lock(reception->mutex);
               reception->squares += squares.first;
               reception->samples += squares.second;
             }))});
  extended->setCaptureNoticeCallback([reception](const engine::CaptureNotice& notice) {
    std::lock_guard lock(reception->mutex);
    reception->notices.push_back(notice);
  });
  rt::invoke(*manager, "setCaptureQuality:height:fps:",
             {Value(options.width), Value(options.height), Value(options.fps)});

  std::string name = stringOf(*source, "name");
  if (name.empty()) name = catalogueName(*sources, *source);
  const std::string named = name.empty() ? std::string() : " (\"" + name + "\")";
  std::printf("\nCapturing %s %s%s at %dx%d, %d fps, for %g s\n", stringOf(*source, "type").c_str(),
              stringOf(*source, "id").c_str(), named.c_str(), options.width, options.height,
              options.fps, options.seconds);
  // In the demo's own GNOME session the portal asks what to share and nobody else is there to
  // answer: the demo shares the source it asked for. Elsewhere the user answers the desktop.
  std::jthread answering;
  if (environment->ownWaylandSession() && !options.pick) {
    const bool window = stringOf(*source, "type") == "window";
    answering = std::jthread([&environment, window] {
      try {
        environment->answerPortalDialog(window);
        std::printf("The demo answered the portal's dialog (Share)\n");
      } catch (const std::exception& e) {
        std::fprintf(stderr, "The demo could not answer the portal's dialog: %s\n", e.what());
      }
    });
  }
  Outcome set = request(*manager, "setCaptureSource:completion:", {Value(*source)});
  if (reportFailure("setting the source", set)) return 1;
  Outcome started = request(*manager, "startAudioVideoCapture:");
  if (answering.joinable()) answering.join();
  if (reportFailure("starting the capture", started)) return 1;

  std::shared_ptr<sim::SimStream> stream;
  if (desktop) {
    auto streams = desktop->streams();
    if (!streams.empty()) stream = streams.back();
  }
  const auto began = Clock::now();
  const auto end = began + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(options.seconds));
  // On a terminal the progress line is rewritten in place, cut to the terminal's width; into a
  // file or pipe it is written once a second.
  const bool terminal = isatty(fileno(stdout)) != 0;
  std::uint64_t lastFrames = 0;
  auto lastTick = began;
  while (Clock::now() < end && !interrupted) {
    // The host's own pacing of its progress line, not a wait for the module.
    const Clock::duration step = terminal ? Clock::duration(std::chrono::milliseconds(200))
                                          : Clock::duration(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::min(step, end - Clock::now()));
    auto now = Clock::now();
    std::uint64_t frames = reception->frames.load();
    double interval = std::chrono::duration<double>(now - lastTick).count();
    double rate = interval > 0 ? static_cast<double>(frames - lastFrames) / interval : 0;
    lastFrames = frames;
    lastTick = now;
    const std::string health = liveHealth(extended->captureStatistics());
    std::string level;
    std::vector<engine::CaptureNotice> heard;
    {
      std::lock_guard lock(reception->mutex);
      heard.assign(reception->notices.begin() + static_cast<std::ptrdiff_t>(reception->noticesSaid),
                   reception->notices.end());
      reception->noticesSaid = reception->notices.size();
      level = levelOf(reception->squares, reception->samples);
      reception->allSquares += reception->squares;
      reception->allSamples += reception->samples;
      reception->squares = 0;
      reception->samples = 0;
    }
    // A notice gets a line of its own above the progress line.
    for (const engine::CaptureNotice& notice : heard)
      std::printf("%sNotice (%s): %s\n", terminal ? "\r\033[K" : "", noticeKindName(notice.kind),
                  notice.message.c_str());
    char progress[256];
    // The most telling first: a narrow terminal loses the fields at the end.
    std::snprintf(progress, sizeof progress, "  %5.1f s  %llu frames %.1f fps  %s  audio %s",
                  std::chrono::duration<double>(now - began).count(),
                  static_cast<unsigned long long>(frames), rate, health.c_str(), level.c_str());
    if (terminal)
      std::printf("\r\033[K%s", fitToColumns(progress, terminalColumns()).c_str());
    else
      std::printf("%s\n", progress);
    std::fflush(stdout);
  }
  if (terminal) std::printf("\n");
  if (interrupted) std::printf("Interrupted; stopping\n");
  const double captured = std::chrono::duration<double>(Clock::now() - began).count();

  Outcome stopped = request(*manager, "stopCaptureWithCompletion:");
  if (reportFailure("stopping the capture", stopped)) return 1;

  // The capture's figures once it stopped, and every notice (those after the last progress
  // line too).
  const engine::CaptureStatistics statistics = extended->captureStatistics();
  std::optional<rt::Dictionary> last;
  std::deque<double> latencies;
  double latencyWorst;
  std::vector<engine::CaptureNotice> notices;
  {
    std::lock_guard lock(reception->mutex);
    last = reception->lastRecord;
    latencies = reception->latencies;
    latencyWorst = reception->latencyWorst;
    notices = reception->notices;
  }
  std::string pngResult = "no frame was received";
  if (last) {
    auto pixels = last->find("pixelData");
    const rt::Data* data = pixels == last->end() ? nullptr : pixels->second.get<rt::Data>();
    pngResult = data && *data
                    ? writeBgraPng(options.pngPath, static_cast<std::size_t>(intOf(*last, "width")),
                                   static_cast<std::size_t>(intOf(*last, "height")), **data)
                    : "the last frame had no pixel data";
  }

  const std::uint64_t frames = reception->frames.load();
  std::printf("\nSummary\n");
  std::printf("  captured for         %.2f s\n", captured);
  if (stream) {
    std::printf(
        "  frames received      %llu of %llu produced by the stream (%llu skipped for "
        "want of a free buffer)\n",
        static_cast<unsigned long long>(frames),
        static_cast<unsigned long long>(stream->framesProduced()),
        static_cast<unsigned long long>(stream->framesSkipped()));
    std::printf("  audio buffers        %llu of %llu produced\n",
                static_cast<unsigned long long>(reception->audioBuffers.load()),
                static_cast<unsigned long long>(stream->audioBuffersProduced()));
  } else {
    std::printf("  frames received      %llu\n", static_cast<unsigned long long>(frames));
  }
  std::printf("  mean frame rate      %.1f fps\n", captured > 0 ? frames / captured : 0.0);
  {
    std::lock_guard lock(reception->mutex);
    std::printf("  audio level          %s\n", levelOf(reception->allSquares + reception->squares,
                                                       reception->allSamples + reception->samples)
                                                   .c_str());
  }
  if (!latencies.empty())
    std::printf(
        "  hand-over latency    p50 %.2f ms, p99 %.2f ms, worst %.2f ms (the host's own look: "
        "stamp to callback, latest %zu frames)\n",
        1000 * percentileOf(latencies, 50), 1000 * percentileOf(latencies, 99), 1000 * latencyWorst,
        latencies.size());
  if (pngResult.empty())
    std::printf("  last frame           %lldx%lld written to %s\n",
                static_cast<long long>(intOf(*last, "width")),
                static_cast<long long>(intOf(*last, "height")), options.pngPath.c_str());
  else
    std::printf("  last frame           not written: %s\n", pngResult.c_str());
  std::printf("  module log           %s\n\n", options.logPath.c_str());
  for (const std::string& line : healthSummary(statistics, notices))
    std::printf("%s\n", line.c_str());
  {
    std::lock_guard lock(*logMutex);
    logFile.flush();
  }
  return pngResult.empty() ? 0 : 1;
}

}  // namespace
}  // namespace scm::demo

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  scm::demo::ParsedOptions parsed = scm::demo::parseOptions(arguments);
  if (!parsed.error.empty()) {
    std::cerr << "scmodule-demo: " << parsed.error << "\n\n" << scm::demo::usage();
    return 2;
  }
  if (parsed.options.help) {
    std::cout << scm::demo::usage();
    return 0;
  }
  struct sigaction action {};
  action.sa_handler = scm::demo::onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  return scm::demo::run(parsed.options);
}
