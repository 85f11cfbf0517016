// scmodule-call: shares the screen into a browser over WebRTC, the host that the capture module
// is made for. It captures through CCaptureManager (CaptureSession), encodes and sends video
// (and with --audio the system audio) through one send-only webrtcbin (Pipeline, Peer), and
// serves the receiving page and the offer/answer exchange over HTTP on 127.0.0.1
// (SignallingServer). With --browser it starts headless Chromium on the page itself; the page
// posts back what it measured, and the host prints a summary and writes the report. While the
// call runs, main() reads the module's health figures once a second; the page fetches the
// latest (GET /health) and shows them beside its own.
//
// Threads: main() orchestrates (the module's blocking requests, the progress line, the end);
// the host thread runs the io_context, where the HTTP server, the peer and the run's state
// live; the module's threads only push into appsrc (FrameSource); GStreamer's threads only
// post to the host thread.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CaptureModule/platform/runtime/Log.h"
#include "programs/call/Browser.h"
#include "programs/call/CallOptions.h"
#include "programs/call/CallReport.h"
#include "programs/call/CaptureSession.h"
#include "programs/call/FrameSource.h"
#include "programs/call/Page.h"
#include "programs/call/Peer.h"
#include "programs/call/Pipeline.h"
#include "programs/call/SignallingServer.h"

namespace scm::call {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The handler stores one flag and does nothing else, because little more is allowed inside a
// signal handler. It wakes nobody: run()'s loop sees the flag when its one-second wait ends, so
// Ctrl+C can take about a second to act.
volatile std::sig_atomic_t interrupted = 0;
void onInterrupt(int) { interrupted = 1; }

// User plus system time of all the process's threads; child processes are not counted. Only the
// difference of two readings is used. For example, 2 s + 1 s and 300000 us + 200000 us give 3.5.
double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The steady clock has an arbitrary zero, so a value means something only against another from
// this function. /clock and the "at" of the health figures both use it, which puts them on one
// time line.
std::int64_t steadyMicroseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
      .count();
}

// The run's state shared by the host thread (which writes it) and main() (which waits on it).
struct RunState {
  // Held for every write to the fields below. It is not recursive and fail() takes it itself, so
  // code that already holds it must set `failure` directly, as the connection callback does.
  std::mutex mutex;
  std::condition_variable changed;
  // Having a value is what ends main()'s wait. The first report is kept.
  std::optional<json> pageReport;
  // Decoded PNG bytes, not base64 text; empty when the page sent no picture.
  std::string snapshotPng;
  std::string failure;  // the first fatal problem
  bool connected = false;
  // Taken when the page reads its first frame: the start of the measured window.
  std::optional<double> windowCpu;
  // Set together with windowCpu under one lock, so testing this one is enough before reading both.
  // Empty means the page never announced a frame, and the window's figures then keep their
  // defaults.
  std::optional<Clock::time_point> windowStart;
  // Counter readings at the window's start, not amounts within it. The end subtracts them: 90
  // frames out at the start and 690 at the end make 600 encoded in the window.
  std::uint64_t windowFramesIn = 0, windowFramesOut = 0, windowBytes = 0;
  // The module's latest health figures (healthJson, "at" on the host's clock); null until the
  // capture runs, and with another feed.
  json health;

  // Keeps the first problem, since later ones are often its consequences, and wakes main().
  // Callable from any thread that does not hold the mutex.
  void fail(const std::string& what) {
    std::lock_guard lock(mutex);
    if (failure.empty()) failure = what;
    changed.notify_all();
  }
};

// "run.json" gives "run.png" and "run.txt" gives "run.txt.png". A bare ".json" has nothing before
// the suffix, so it is kept whole and becomes ".json.png".
std::string snapshotPathFor(const std::string& report) {
  std::string base = report;
  if (base.size() > 5 && base.compare(base.size() - 5, 5, ".json") == 0)
    base.resize(base.size() - 5);
  return base + ".png";
}

// Returns the exit code: 0, or 1 after any failure. Problems during set-up or the call are
// gathered in the state instead of returned early, so that every path passes through finish();
// leaving with hostThread still joinable would terminate the process.
int run(const CallOptions& options) {
  gst_init(nullptr, nullptr);
  // Declared before everything built on it, so it is destroyed after them.
  asio::io_context io;
  // Keeps io.run() from returning while nothing is queued yet, which would end the host thread
  // before the first post.
  auto work = asio::make_work_guard(io);
  std::thread hostThread([&io] { io.run(); });
  auto state = std::make_shared<RunState>();

  // Declared outside the try block so that finish() can take down whatever exists; a pointer is
  // null when set-up did not get that far.
  std::unique_ptr<Pipeline> pipeline;
  std::shared_ptr<Peer> peer;
  std::shared_ptr<FrameSource> frames;
  std::unique_ptr<SignallingServer> server;
  std::unique_ptr<CaptureSession> capture;
  std::unique_ptr<Browser> browser;
  int exitCode = 0;
  std::string source = "ximagesrc";
  const auto began = Clock::now();

  // Stops the source first, then what it feeds: capture, frames, browser, server, pipeline, peer,
  // host thread. It must run on main()'s thread with the state's mutex free, because it waits for
  // work on the host thread, whose handlers lock that mutex. `capture` is stopped but kept, as its
  // final statistics are read afterwards.
  auto finish = [&]() {
    if (capture) {
      std::string error = capture->stop();
      if (!error.empty()) std::cerr << "error: " << error << "\n";
    }
    if (frames) frames->stop();
    browser.reset();
    // Waiting on the future guarantees that the server is closed before the pipeline and peer its
    // handler uses go away.
    asio::post(io, asio::use_future([&] {
                 if (server) server->close();
               }))
        .get();
    pipeline.reset();  // to NULL: webrtcbin emits nothing more
    asio::post(io, asio::use_future([&] { peer.reset(); })).get();
    work.reset();
    io.stop();
    hostThread.join();
  };

  try {
    pipeline = std::make_unique<Pipeline>(options);
    // Runs outside main()'s thread, so it reports only through the shared state, held by value.
    // Warnings are dropped; a message that is not an error leaves `error` null and is reported as
    // "end of stream".
    pipeline->onBusMessage([state](GstMessage* message) {
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) return;
      GError* error = nullptr;
      gchar* debug = nullptr;
      if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
        gst_message_parse_error(message, &error, &debug);
      std::string what = error ? error->message : "end of stream";
      std::string from = GST_MESSAGE_SRC(message) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) : "?";
      // gst_message_parse_error hands both over to the caller. g_free accepts null, g_error_free
      // does not, hence the one test.
      if (error) g_error_free(error);
      g_free(debug);
      state->fail("the pipeline failed (" + from + "): " + what);
    });
    // The peer lives on the host thread, so it is created there. get() waits for it and rethrows
    // an exception from attach() into this try block.
    peer = asio::post(io, asio::use_future([&] {
                        return Peer::attach(pipeline->webrtc(), io.get_executor(), options.ice);
                      }))
               .get();
    std::printf("Encoder: %s, %d kbit/s; ICE on %s\n", codecName(pipeline->codec()),
                options.bitrateKbps,
                options.ice == IceScope::loopback ? "127.0.0.1 only" : "every interface");
    frames = std::make_shared<FrameSource>(*pipeline, options.fps, io.get_executor());

    // A coroutine on the host thread, so nothing in it may block. `request` is taken by value and
    // lives in the coroutine's frame, which keeps `path` valid across the co_await. The paths
    // before the POST test answer any method, apart from "/".
    HttpHandler handler = [&, state](HttpRequest request) -> asio::awaitable<HttpResponse> {
      const std::string& path = request.path;
      if (path == "/" && request.method == "GET")
        co_return HttpResponse{200, "text/html; charset=utf-8", pageHtml()};
      if (path == "/health") {
        std::lock_guard lock(state->mutex);
        co_return HttpResponse{200, "application/json", state->health.dump()};
      }
      if (path == "/clock")
        co_return HttpResponse{200, "application/json", json{{"us", steadyMicroseconds()}}.dump()};
      if (path == "/offer") {
        std::printf("Browser asked for the offer\n");
        std::fflush(stdout);
        // Suspends only this request: the host thread goes on serving the peer's events and other
        // requests meanwhile.
        auto offer = co_await peer->waitForOffer(std::chrono::seconds(20));
        if (!offer) {
          state->fail("webrtcbin made no complete offer within 20 s");
          co_return HttpResponse{503, "application/json", json{{"error", "no offer"}}.dump()};
        }
        json candidates = json::array();
        for (const auto& c : offer->candidates)
          candidates.push_back({{"sdpMLineIndex", c.mLineIndex}, {"candidate", c.candidate}});
        co_return HttpResponse{200, "application/json",
                               json{{"type", "offer"},
                                    {"sdp", offer->sdp},
                                    {"candidates", candidates},
                                    {"seconds", options.seconds}}
                                   .dump()};
      }
      if (request.method != "POST") co_return HttpResponse{404, "text/plain", "not found\n"};
      // The `false` turns off exceptions: bad JSON gives a discarded value, for which is_object()
      // is false. Each path that needs JSON therefore tests that first. /snapshot sends no JSON
      // and reads request.body itself.
      json body = json::parse(request.body, nullptr, false);
      if (path == "/answer") {
        if (!body.is_object() || !body.contains("sdp") || !body["sdp"].is_string())
          co_return HttpResponse{400, "text/plain", "the answer has no sdp\n"};
        std::string error = peer->applyAnswer(body["sdp"].get<std::string>());
        // A refused answer is told to the page but does not end the call.
        if (!error.empty()) co_return HttpResponse{409, "text/plain", error + "\n"};
        co_return HttpResponse{200, "application/json", "{}"};
      }
      if (path == "/event") {
        // Other events are acknowledged and ignored.
        if (body.is_object() && body.value("event", "") == "first-frame") {
          {
            std::lock_guard lock(state->mutex);
            state->windowCpu = processCpuSeconds();
            state->windowStart = Clock::now();
            state->windowFramesIn = pipeline->counters().framesIn.load();
            state->windowFramesOut = pipeline->counters().framesOut.load();
            state->windowBytes = pipeline->counters().bytesOut.load();
          }
          std::printf("\nBrowser shows the screen (frame %lld)\n", body.value("frame", -1ll));
          std::fflush(stdout);
        }
        co_return HttpResponse{200, "application/json", "{}"};
      }
      if (path == "/snapshot") {
        // The prefix is 22 characters long, so the comma is at index 21 and the base64 text starts
        // at 22.
        auto comma = request.body.find(',');
        if (request.body.rfind("data:image/png;base64,", 0) != 0 || comma == std::string::npos)
          co_return HttpResponse{400, "text/plain", "not a PNG data URL\n"};
        gsize length = 0;
        // The length is needed because PNG data contains zero bytes. The buffer is GLib's, so it
        // is copied and then released with g_free.
        guchar* png = g_base64_decode(request.body.c_str() + comma + 1, &length);
        std::lock_guard lock(state->mutex);
        state->snapshotPng.assign(reinterpret_cast<const char*>(png), length);
        g_free(png);
        co_return HttpResponse{200, "application/json", "{}"};
      }
      if (path == "/report") {
        if (!body.is_object())
          co_return HttpResponse{400, "text/plain", "the report is no JSON object\n"};
        std::lock_guard lock(state->mutex);
        // A later report is acknowledged but changes nothing. The first one ends main()'s wait and
        // the server closes soon after, so the page has to post its snapshot before its report.
        if (!state->pageReport) state->pageReport = std::move(body);
        state->changed.notify_all();
        co_return HttpResponse{200, "application/json", "{}"};
      }
      co_return HttpResponse{404, "text/plain", "not found\n"};
    };
    server = asio::post(io, asio::use_future([&] {
                          return std::make_unique<SignallingServer>(io, options.port, handler);
                        }))
                 .get();
    asio::post(io, [&] { server->start(); });
    // The callbacks are in place before play(), so no early state change is missed.
    asio::post(
        io, asio::use_future([&, state] {
          peer->onConnectionState([state](const std::string& s) {
            std::printf("\nConnection %s\n", s.c_str());
            std::fflush(stdout);
            std::lock_guard lock(state->mutex);
            if (s == "connected") state->connected = true;
            // A connection that closes after the report is the normal end of a call, not a
            // failure.
            if ((s == "failed" || s == "closed") && !state->pageReport && state->failure.empty())
              state->failure = "the connection " + s;
            state->changed.notify_all();
          });
          peer->onIceState([](const std::string& s) {
            std::printf("\nICE %s\n", s.c_str());
            std::fflush(stdout);
          });
          peer->onFailure([state](const std::string& what) { state->fail(what); });
        }))
        .get();
    pipeline->play();

    // The capture runs before the browser asks: webrtcbin makes its offer only once the first
    // encoded frame has arrived.
    if (options.feed == Feed::module) {
      capture = std::make_unique<CaptureSession>();
      source = capture->start(options, frames->videoCallback(), frames->audioCallback());
      asio::post(io, [&] { frames->startIdleRepeat(); });
      std::printf("Capturing %s at %dx%d, %d fps%s\n", source.c_str(), options.width,
                  options.height, options.fps, options.audio ? ", with system audio" : "");
    } else {
      std::printf("Capturing with ximagesrc on %s\n",
                  std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(no DISPLAY)");
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
    std::printf("Open %s in a browser on this machine\n", url.c_str());
    std::fflush(stdout);
    if (options.browser != "none") {
      browser = std::make_unique<Browser>(options.browser, url);
      std::printf("Started %s (pid %d), waiting for it\n", options.browser.c_str(), browser->pid());
    } else {
      std::printf("Waiting for the browser\n");
    }
    std::fflush(stdout);

    // Until the page reports, something fails, or the person interrupts.
    const bool terminal = isatty(fileno(stdout)) != 0;
    // Without --seconds the person ends the call.
    const Clock::time_point bound =
        options.seconds > 0
            ? began + std::chrono::seconds(60) +
                  std::chrono::milliseconds(static_cast<long>(options.seconds * 1000))
            : Clock::time_point::max();
    std::uint64_t lastOut = 0, lastBytes = 0;
    // Index of the first notice not yet printed; this relies on notices() returning the whole
    // list, in the same order, each time.
    std::size_t noticesSaid = 0;
    auto lastTick = Clock::now();
    while (true) {
      std::unique_lock lock(state->mutex);
      // There is no predicate: a timeout, a notification and a spurious wake all run one round.
      // That is why the rates below divide by the measured interval and not by one second.
      state->changed.wait_for(lock, std::chrono::seconds(1));
      if (state->pageReport || !state->failure.empty() || interrupted) break;
      // Released before the module is asked, because that can block and the host thread needs the
      // mutex to answer the page; fail() below locks it too.
      lock.unlock();
      if (capture) {
        // Blocks briefly on the module; never on the host thread, which serves the page.
        std::vector<engine::CaptureNotice> notices = capture->notices();
        json health = healthJson(capture->statistics(), notices);
        health["at"] = steadyMicroseconds();
        for (; noticesSaid < notices.size(); ++noticesSaid)
          std::printf("%sNotice: %s\n", terminal ? "\r\033[K" : "",
                      notices[noticesSaid].message.c_str());
        std::lock_guard relock(state->mutex);
        state->health = std::move(health);
      }
      if (browser)
        if (auto ended = browser->ended()) {
          state->fail("the browser ended before it reported: " + *ended);
          break;
        }
      // With --seconds 10 the limit is 70 s after `began`, leaving 60 s for start-up and
      // reporting. Without a duration the bound is the clock's maximum and is not reached.
      if (Clock::now() > bound) {
        state->fail("the browser did not report within " +
                    std::to_string(static_cast<int>(options.seconds) + 60) + " s");
        break;
      }
      auto now = Clock::now();
      double interval = std::chrono::duration<double>(now - lastTick).count();
      std::uint64_t out = pipeline->counters().framesOut.load(),
                    bytes = pipeline->counters().bytesOut.load();
      // Rates come from counter differences: 250000 bytes in 1.0 s print as 2.00 Mbit/s. On a
      // terminal the carriage return rewrites the same line.
      std::printf(
          "%s  %5.1f s  %s  sending %5.1f fps  %6.2f Mbit/s%s", terminal ? "\r" : "",
          std::chrono::duration<double>(now - began).count(),
          state->connected ? "connected" : "waiting  ",
          interval > 0 ? static_cast<double>(out - lastOut) / interval : 0.0,
          interval > 0 ? 8.0 * static_cast<double>(bytes - lastBytes) / interval / 1e6 : 0.0,
          terminal ? "" : "\n");
      std::fflush(stdout);
      lastOut = out;
      lastBytes = bytes;
      lastTick = now;
    }
    if (terminal) std::printf("\n");
  } catch (const std::exception& e) {
    // Joins the common failure path, so teardown and the error message still follow.
    state->fail(e.what());
  }

  // The window's figures before anything stops.
  HostFigures figures;
  {
    std::lock_guard lock(state->mutex);
    if (state->windowStart && pipeline) {
      figures.cpuSeconds = processCpuSeconds() - *state->windowCpu;
      figures.windowSeconds =
          std::chrono::duration<double>(Clock::now() - *state->windowStart).count();
      figures.framesIntoEncoder = pipeline->counters().framesIn.load() - state->windowFramesIn;
      figures.framesEncoded = pipeline->counters().framesOut.load() - state->windowFramesOut;
      figures.bytesEncoded = pipeline->counters().bytesOut.load() - state->windowBytes;
    }
  }
  if (pipeline) figures.codec = codecName(pipeline->codec());
  figures.source = source;
  figures.feed = options.feed == Feed::module ? "module" : "ximagesrc";
  figures.width = options.width;
  figures.height = options.height;
  figures.fps = options.fps;
  if (frames) {
    figures.framesPushed = frames->framesPushed();
    figures.framesRepeated = frames->framesRepeated();
    figures.framesRefused = frames->framesRefused();
    figures.audioBuffers = frames->audioBuffersPushed();
  }
  // Outside the try block and after the lock above is released, so it runs after success and
  // failure alike.
  finish();
  // The capture's own figures, once it stopped.
  if (capture) figures.health = healthJson(capture->statistics(), capture->notices());

  std::lock_guard lock(state->mutex);
  // An interrupt alone is not an error; the exit code stays 0.
  if (interrupted && state->failure.empty() && !state->pageReport)
    std::printf("Interrupted; stopped\n");
  if (!state->failure.empty()) {
    std::cerr << "error: " << state->failure << "\n";
    exitCode = 1;
  }
  // A failure does not suppress the report: both can be present, and then the report is written
  // and the exit code is 1.
  if (state->pageReport) {
    json summary = summarize(*state->pageReport, figures);
    std::printf("\n%s", describeSummary(summary).c_str());
    if (summary.contains("error")) exitCode = 1;
    if (!options.reportPath.empty()) {
      std::ofstream out(options.reportPath, std::ios::trunc);
      out << json{{"summary", summary}, {"page", *state->pageReport}}.dump(1) << "\n";
      // One test covers both a file that did not open and a failed write, since either leaves the
      // stream in a failed state.
      if (!out) {
        std::cerr << "error: cannot write the report " << options.reportPath << "\n";
        exitCode = 1;
      } else {
        std::printf("  report               %s\n", options.reportPath.c_str());
      }
      if (!state->snapshotPng.empty()) {
        std::string png = snapshotPathFor(options.reportPath);
        std::ofstream shot(png, std::ios::trunc | std::ios::binary);
        shot << state->snapshotPng;
        std::printf("  snapshot             %s\n", png.c_str());
      }
    }
  }
  std::fflush(stdout);
  return exitCode;
}

}  // namespace
}  // namespace scm::call

// Exit code 2 means bad arguments; otherwise it is 0 for help or whatever run() returns.
int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  scm::call::ParsedCallOptions parsed = scm::call::parseCallOptions(arguments);
  if (!parsed.error.empty()) {
    std::cerr << "scmodule-call: " << parsed.error << "\n\n" << scm::call::callUsage();
    return 2;
  }
  if (parsed.options.help) {
    std::cout << scm::call::callUsage();
    return 0;
  }
  // The module's own log is not the host's: it stays out of the terminal.
  scm::rt::setLogSink([](std::string_view) {});
  struct sigaction action {};
  action.sa_handler = scm::call::onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // Writing to a connection the browser has closed then returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  return scm::call::run(parsed.options);
}
