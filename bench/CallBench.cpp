// What a real call costs and how fast it is, with the module as the source next to GStreamer's
// own ximagesrc feeding the same encoder and webrtcbin, in one run: scmodule-call sends a
// private Xvfb (one 1920x1080 monitor, our test client animating a full-screen field at 30 fps)
// to headless Chromium, inside a private network namespace with only lo, once per encoder
// (x264, VP8, openh264) and source (--feed=module, --feed=ximagesrc).
//  - paint → browser receive: from the frame mark's paint time to the receive time of the
//    frame's last packet (requestVideoFrameCallback), frames painted from two seconds after the
//    page received its first (CallReport.h);
//  - host CPU per frame: the whole scmodule-call process over the page's receiving window, per
//    frame into the encoder; the X server's CPU over the same window beside it, net of what it
//    spends serving the animating client with nothing capturing (both sources read the screen
//    through the server's shared-memory copy, which the server pays for);
//  - frames lost (packets lost, frames dropped by the browser) and the connect time (the page's
//    first frame after it loaded).
// Each pass's report (call-bench-<codec>-<source>.json) stays beside this program.
// The goals are printed beside the figures; nothing here fails a build or a test.
//
// The sound server the module needs for every capture runs (silent); no audio is sent.
//
// Flags: --seconds=N (default 60) of receiving per pass, --codecs=x264,vp8,openh264,
// --bitrate=KBPS (default 4000).

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "programs/harness/ChildProcess.h"
#include "programs/harness/PrivateNetwork.h"
#include "programs/harness/SoundServer.h"
#include "programs/harness/TestClient.h"
#include "programs/harness/XServer.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1920, kHeight = 1080, kFps = 30;

double processCpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(all.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  if (f.size() < 13) return 0;
  return static_cast<double>(std::stoll(f[11]) + std::stoll(f[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string reportFolder() {
  std::error_code error;
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string(".") : self.parent_path().string();
}

struct Pass {
  std::string codec, feed;
  json summary;
  double serverMsPerFrame = -1;
  std::string failure;
};

// One call: scmodule-call to Chromium for `seconds` of receiving.
Pass runPass(const scm::harness::XServer& server, const scm::harness::SoundServer& sound,
             const std::string& codec, const std::string& feed, int seconds, int bitrate,
             double serverBaseMsPerSecond) {
  Pass pass{codec, feed, {}, -1, {}};
  // Kept beside this program for a closer look (the page's per-frame figures are in it).
  const std::string report = reportFolder() + "/call-bench-" + codec + "-" + feed + ".json";
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) {
    pass.failure = "no pipe";
    return pass;
  }
  scm::harness::SpawnOptions spawn;
  spawn.argv = {SCM_CALL_PATH, "--width=" + std::to_string(kWidth),
                "--height=" + std::to_string(kHeight), "--fps=" + std::to_string(kFps),
                "--codec=" + codec, "--feed=" + feed, "--bitrate=" + std::to_string(bitrate),
                "--browser=chromium", "--seconds=" + std::to_string(seconds),
                "--report=" + report};
  spawn.environment = server.environment();
  for (const std::string& entry : sound.clientEnvironment()) spawn.environment.push_back(entry);
  spawn.environment.push_back("SCM_PLATFORM=x11");
  spawn.stdoutFd = output[1];
  spawn.stderrFd = output[1];
  spawn.diesWithParent = true;
  scm::harness::ChildProcess host(spawn);
  close(output[1]);
  // The X server's CPU over the page's receiving window: from the page's first frame to the end.
  std::string text;
  std::optional<double> serverStart;
  Clock::time_point windowStart;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds + 90);
  while (Clock::now() < deadline) {
    pollfd p{output[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(output[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (!serverStart && text.find("Browser shows the screen") != std::string::npos) {
      serverStart = processCpuSeconds(server.serverPid());
      windowStart = Clock::now();
    }
  }
  close(output[0]);
  double serverCpu = serverStart ? processCpuSeconds(server.serverPid()) - *serverStart : 0;
  double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
  auto status = host.waitFor(std::chrono::seconds(30));
  if (!status || *status != 0) {
    pass.failure = "scmodule-call " +
                   (status ? scm::harness::describeWaitStatus(*status) : std::string("hung")) +
                   ":\n" + text;
    return pass;
  }
  std::ifstream in(report);
  json all = json::parse(in, nullptr, false);
  if (!all.is_object()) {
    pass.failure = "no report:\n" + text;
    return pass;
  }
  pass.summary = all["summary"];
  const double frames = pass.summary["host"]["encoderFps"].get<double>() * window;
  if (serverStart && frames > 0)
    pass.serverMsPerFrame = 1000 * (serverCpu - serverBaseMsPerSecond / 1000 * window) / frames;
  return pass;
}

void goal(const std::string& what, double value, double limit, const char* unit) {
  std::printf("  %-58s %8.3f%s  goal <= %.3f%s  %s\n", what.c_str(), value, unit, limit, unit,
              value <= limit ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 60, bitrate = 4000;
  std::vector<std::string> codecs = {"x264", "vp8", "openh264"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) seconds = std::max(3, std::atoi(a.c_str() + 10));
    else if (a.rfind("--bitrate=", 0) == 0) bitrate = std::max(100, std::atoi(a.c_str() + 10));
    else if (a.rfind("--codecs=", 0) == 0) {
      codecs.clear();
      std::stringstream list(a.substr(9));
      for (std::string c; std::getline(list, c, ',');) codecs.push_back(c);
    } else {
      std::fprintf(stderr, "usage: CallBench [--seconds=N] [--codecs=x264,vp8,openh264] [--bitrate=KBPS]\n");
      return 2;
    }
  }
  if (std::string why = scm::harness::enterPrivateNetwork(); !why.empty()) {
    std::fprintf(stderr, "CallBench: %s; a call runs only where nothing can leave lo\n", why.c_str());
    return 1;
  }
  scm::harness::XServerOptions display;
  display.monitors = {{"main", 0, 0, kWidth, kHeight}};
  display.windowManager = false;
  scm::harness::XServer server(display);
  // The module captures system audio with every capture, so it needs a sound server even
  // though no audio is sent here.
  scm::harness::SoundServer sound;
  scm::harness::TestClient client(server);
  client.open({.title = "field", .x = 0, .y = 0, .width = kWidth, .height = kHeight, .pattern = 3});
  client.open({.title = "box", .x = 1200, .y = 600, .width = 480, .height = 270, .pattern = 6});
  client.animate(kFps);
  // What the X server spends serving the client with nothing capturing.
  double before = processCpuSeconds(server.serverPid());
  auto t0 = Clock::now();
  client.waitForFrame(client.framesPainted() + 3 * kFps);
  double baseMsPerSecond = 1000 * (processCpuSeconds(server.serverPid()) - before) /
                           std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("CallBench: %dx%d at %d fps, %d kbit/s, %d s of receiving per pass; X server alone "
              "%.2f ms CPU per second\n\n",
              kWidth, kHeight, kFps, bitrate, seconds, baseMsPerSecond);
  std::printf("  %-9s %-10s %9s %9s %9s %11s %11s %7s %7s %9s %8s %6s\n", "codec", "source",
              "p50 ms", "p99 ms", "max ms", "host ms/fr", "X srv ms/fr", "lost", "dropped",
              "connect", "fps", "keys");
  std::map<std::string, std::map<std::string, Pass>> passes;
  for (const std::string& codec : codecs)
    for (const std::string feed : {"module", "ximagesrc"}) {
      Pass pass = runPass(server, sound, codec, feed, seconds, bitrate, baseMsPerSecond);
      if (!pass.failure.empty()) {
        std::printf("  %-9s %-10s failed: %s\n", codec.c_str(), feed.c_str(), pass.failure.c_str());
      } else {
        const json& s = pass.summary;
        const json& r = s["latencyMs"]["paintToReceive"];
        std::printf("  %-9s %-10s %9.1f %9.1f %9.1f %11.2f %11.2f %7.0f %7.0f %7.0f ms %8.1f %6.0f\n",
                    codec.c_str(), feed.c_str(), r["p50"].get<double>(), r["p99"].get<double>(),
                    r["max"].get<double>(), s["host"]["cpuMsPerFrame"].get<double>(),
                    pass.serverMsPerFrame, s["video"]["packetsLost"].get<double>(),
                    s["video"]["framesDropped"].get<double>(), s["connectMs"].get<double>(),
                    s["video"]["framesPerSecondMedian"].get<double>(),
                    s["video"]["keyFramesDecoded"].get<double>());
      }
      std::fflush(stdout);
      passes[codec][feed] = std::move(pass);
    }

  std::printf("\n  Goals (module-fed against ximagesrc-fed, same encoder and webrtcbin)\n");
  for (const std::string& codec : codecs) {
    const Pass& m = passes[codec]["module"];
    const Pass& x = passes[codec]["ximagesrc"];
    if (!m.failure.empty() || !x.failure.empty()) {
      std::printf("  %s: a pass failed, no ratios\n", codec.c_str());
      continue;
    }
    auto p99 = [](const Pass& p) { return p.summary["latencyMs"]["paintToReceive"]["p99"].get<double>(); };
    auto cpu = [](const Pass& p) { return p.summary["host"]["cpuMsPerFrame"].get<double>(); };
    goal(codec + ": paint -> browser p99, module / ximagesrc", p99(m) / p99(x), 1.1, "x");
    goal(codec + ": host CPU per frame, module / ximagesrc", cpu(m) / cpu(x), 0.9, "x");
    goal(codec + ": frames lost with the module (packets lost + dropped)",
         m.summary["video"]["packetsLost"].get<double>() +
             m.summary["video"]["framesDropped"].get<double>(),
         0, "");
    goal(codec + ": connect with the module (page loaded -> first frame)",
         m.summary["connectMs"].get<double>() / 1000, 1.5, " s");
  }
  return 0;
}
