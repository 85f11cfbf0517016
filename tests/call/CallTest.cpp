// The call host against a real browser: scmodule-call shares a private X display (our test
// client's frame-numbered windows) and the system audio (a 440 Hz tone on a private sound
// server) into headless Chromium, and everything is checked from what the browser reports it
// decoded. The screen stands still until the browser shows it (a viewer joining a still screen
// must see it), then animates at 30 fps.
//
// Everything runs in a private network namespace holding only the loopback interface, made by
// this test process (unshare) before it starts any server; where none can be made, the test
// fails and says so. Every process is started by the harness and stopped by its pid.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programs/harness/ChildProcess.h"
#include "programs/harness/Pattern.h"
#include "programs/harness/PrivateNetwork.h"
#include "programs/harness/SoundServer.h"
#include "programs/harness/TestClient.h"
#include "programs/harness/XServer.h"

namespace scm::call::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kWidth = 1280, kHeight = 720, kFps = 30;
constexpr double kSeconds = 8;
constexpr double kTone = 440;

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
};

Picture readPng(const std::string& path) {
  Picture picture;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return picture;
  image.format = PNG_FORMAT_BGRA;
  picture.bgra.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, picture.bgra.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  return picture;
}

// The mean colour of a square of the picture, and of the pattern painted there.
struct Mean {
  double b = 0, g = 0, r = 0;
};
Mean meanOf(const Picture& p, int x0, int y0, int side) {
  Mean m;
  for (int y = y0; y < y0 + side; ++y)
    for (int x = x0; x < x0 + side; ++x) {
      const std::uint8_t* px = &p.bgra[(static_cast<std::size_t>(y) * p.width + x) * 4];
      m.b += px[0], m.g += px[1], m.r += px[2];
    }
  double n = side * side;
  return {m.b / n, m.g / n, m.r / n};
}
Mean paintedMean(std::uint32_t pattern, int wx0, int wy0, int side) {
  Mean m;
  for (int y = wy0; y < wy0 + side; ++y)
    for (int x = wx0; x < wx0 + side; ++x) {
      harness::Bgra c = harness::pattern::fieldPixel(pattern, x, y);
      m.b += c.b, m.g += c.g, m.r += c.r;
    }
  double n = side * side;
  return {m.b / n, m.g / n, m.r / n};
}

// Reads the host's standard output line by line, with a bound on each wait.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // Waits up to `bound` for a line containing `text`; everything read is kept in all().
  bool waitFor(const std::string& text, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (all_.find(text, searchedUpTo_) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;  // the host ended
      all_.append(buffer, static_cast<std::size_t>(n));
    }
    searchedUpTo_ = all_.find(text, searchedUpTo_) + text.size();
    return true;
  }
  // Reads what is left until the host closes its output (bounded).
  void drain(std::chrono::milliseconds bound) { waitFor("\x01never\x01", bound); }
  const std::string& all() const { return all_; }

 private:
  int fd_;
  std::string all_;
  std::size_t searchedUpTo_ = 0;
};

TEST(CallTest, ChromiumReceivesTheSharedScreenAndSoundFromTheModule) {
  const std::string network = harness::enterPrivateNetwork();
  ASSERT_TRUE(network.empty()) << network << "; the call test runs only where nothing can leave lo";

  harness::XServerOptions display;
  display.monitors = {{"main", 0, 0, kWidth, kHeight}};
  display.windowManager = false;
  harness::XServer server(display);
  harness::SoundServer sound;
  harness::TestClient client(server);
  // A field over the whole screen, whose top-left mark carries the frame number and paint
  // time, and a second window of another colour at a known place.
  constexpr std::uint32_t kFieldPattern = 3, kBoxPattern = 6;
  constexpr int kBoxX = 840, kBoxY = 420, kBoxWidth = 320, kBoxHeight = 200;
  client.open({.title = "field", .x = 0, .y = 0, .width = kWidth, .height = kHeight,
               .pattern = kFieldPattern});
  client.open({.title = "box", .x = kBoxX, .y = kBoxY, .width = kBoxWidth, .height = kBoxHeight,
               .pattern = kBoxPattern});
  harness::ChildProcess tone = sound.play(sound.writeTone("tone", kTone, 0.5, 60),
                                          harness::SoundServer::kOutput);

  // Left in the test's folder for people to look at.
  const std::string report = "call-report.json";
  int output[2];
  ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
  harness::SpawnOptions spawn;
  spawn.argv = {SCM_CALL_PATH,
                "--width=" + std::to_string(kWidth),
                "--height=" + std::to_string(kHeight),
                "--fps=" + std::to_string(kFps),
                "--audio",
                "--codec=x264",
                "--browser=chromium",
                "--seconds=" + std::to_string(static_cast<int>(kSeconds)),
                "--report=" + report};
  spawn.environment = server.environment();
  for (const std::string& entry : sound.clientEnvironment()) spawn.environment.push_back(entry);
  spawn.environment.push_back("SCM_PLATFORM=x11");
  spawn.stdoutFd = output[1];
  spawn.stderrFd = output[1];
  spawn.diesWithParent = true;
  harness::ChildProcess host(spawn);
  close(output[1]);
  LineReader lines(output[0]);

  // Still screen: nothing moves until the browser shows the picture.
  const bool shown = lines.waitFor("Browser shows the screen", 60s);
  if (shown) client.animate(kFps);
  lines.drain(std::chrono::seconds(static_cast<int>(kSeconds) + 60));
  close(output[0]);
  auto status = host.waitFor(30s);
  std::printf("%s", lines.all().c_str());
  ASSERT_TRUE(shown) << "the browser never showed the screen:\n" << lines.all();
  ASSERT_TRUE(status) << "scmodule-call did not end";
  ASSERT_EQ(*status, 0) << harness::describeWaitStatus(*status) << "\n" << lines.all();

  std::ifstream in(report);
  json all = json::parse(in, nullptr, false);
  ASSERT_TRUE(all.is_object()) << "no report at " << report;
  const json& s = all["summary"];
  EXPECT_FALSE(s.contains("error")) << s["error"];
  EXPECT_TRUE(s["connected"].get<bool>());

  // The still screen was shown within a second of connecting, from the idle repeat.
  EXPECT_GE(s["joinMs"].get<double>(), 0);
  EXPECT_LT(s["joinMs"].get<double>(), 1000);
  EXPECT_GT(s["host"]["framesRepeated"].get<double>(), 0);

  // Frames at the capture size, at least 80% of those sent over the receiving time.
  const json& v = s["video"];
  EXPECT_EQ(v["frameWidth"].get<double>(), kWidth);
  EXPECT_EQ(v["frameHeight"].get<double>(), kHeight);
  EXPECT_GE(v["framesDecoded"].get<double>(), 0.8 * kFps * v["receivingSeconds"].get<double>());
  EXPECT_GE(v["receivingSeconds"].get<double>(), kSeconds - 1);

  // Every mark read is intact (the page accepts only marks whose check row matches), and the
  // frame numbers only go up; only the still picture's own number repeats.
  const json& page = all["page"];
  const json& frames = page["frames"];
  ASSERT_GT(frames.size(), 0.5 * kFps * kSeconds);
  double stillNumber = frames[0][0].get<double>();
  double previous = -1;
  for (const json& f : frames) {
    double n = f[0].get<double>();
    if (n == stillNumber && previous <= stillNumber) {
      previous = n;
      continue;
    }
    EXPECT_GT(n, previous) << "frame " << n << " came after " << previous;
    previous = n;
  }
  EXPECT_GT(previous, stillNumber + kFps * (kSeconds - 2)) << "the animation did not come through";
  EXPECT_LE(s["marks"]["unreadable"].get<double>(), 0.05 * frames.size());

  // The picture: the field's and the box's colours where they were painted.
  Picture snapshot = readPng("call-report.png");
  ASSERT_EQ(snapshot.width, kWidth);
  ASSERT_EQ(snapshot.height, kHeight);
  struct Place {
    std::uint32_t pattern;
    int x, y, windowX, windowY;
  };
  for (const Place& place : {Place{kFieldPattern, 160, 200, 160, 200},
                             Place{kFieldPattern, 1100, 80, 1100, 80},
                             Place{kFieldPattern, 240, 600, 240, 600},
                             Place{kBoxPattern, kBoxX + 120, kBoxY + 80, 120, 80}}) {
    Mean seen = meanOf(snapshot, place.x, place.y, 32);
    Mean painted = paintedMean(place.pattern, place.windowX, place.windowY, 32);
    EXPECT_NEAR(seen.b, painted.b, 24) << "blue at " << place.x << "," << place.y;
    EXPECT_NEAR(seen.g, painted.g, 24) << "green at " << place.x << "," << place.y;
    EXPECT_NEAR(seen.r, painted.r, 24) << "red at " << place.x << "," << place.y;
  }

  // The tone: received, hardly concealed, its peak within one analyser bin of 440 Hz.
  ASSERT_TRUE(s.contains("audio")) << "no audio track arrived";
  const json& a = s["audio"];
  EXPECT_GT(a["packetsReceived"].get<double>(), 0);
  EXPECT_LT(a["concealedPercent"].get<double>(), 5);
  EXPECT_LE(std::fabs(a["peakHz"].get<double>() - kTone), a["binHz"].get<double>());
  EXPECT_GT(a["levelDbfs"].get<double>(), -30);  // a tone at half of full scale

  // The module's health figures reached the page once a second while the call ran, growing
  // with the capture, and the page shows the latest it had: up to what the module finally
  // counted. (The host reads them once a second and the page fetches once a second, so the
  // last the page had may be two seconds old.)
  const json& health = page["health"];
  ASSERT_GE(health.size(), kSeconds - 2) << "the page had too few of the module's figures";
  std::uint64_t delivered = 0;
  for (const json& h : health) {
    EXPECT_GE(h["framesDelivered"].get<std::uint64_t>(), delivered);
    delivered = h["framesDelivered"].get<std::uint64_t>();
  }
  EXPECT_GT(delivered, kFps * (kSeconds - 4));
  EXPECT_LE(delivered, s["health"]["framesDelivered"].get<std::uint64_t>());
  EXPECT_NE(page["healthShown"].get<std::string>().find("module: " + std::to_string(delivered) +
                                                        " frames delivered"),
            std::string::npos)
      << page["healthShown"];

  // Paint → browser: printed for people; only a sanity bound here.
  const json& latency = s["latencyMs"]["paintToReceive"];
  std::printf("paint -> browser receive: p50 %.1f ms, p99 %.1f ms over %d frames\n",
              latency["p50"].get<double>(), latency["p99"].get<double>(), latency["count"].get<int>());
  EXPECT_GT(latency["count"].get<double>(), 0);
  EXPECT_LT(latency["p50"].get<double>(), 1000);
}

// Every failure is one clear line and a non-zero exit, and the host leaves nothing running
// (its browser is stopped by pid, and it ends within a bound).
TEST(CallTest, FailuresAreClearLinesAndNonZeroExits) {
  const std::string network = harness::enterPrivateNetwork();
  ASSERT_TRUE(network.empty()) << network;
  harness::XServerOptions display;
  display.monitors = {{"main", 0, 0, 640, 480}};
  display.windowManager = false;
  harness::XServer server(display);
  harness::SoundServer sound;

  // A port already taken, on 127.0.0.1 inside the namespace.
  int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  socklen_t length = sizeof address;
  getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  // GStreamer without any plugin (and a registry of its own, so the user's stays as it is).
  const std::string noPlugins = server.directory() + "/no-plugins";
  ASSERT_EQ(mkdir(noPlugins.c_str(), 0700), 0);
  const std::vector<std::string> withoutPlugins = {"GST_PLUGIN_SYSTEM_PATH_1_0=" + noPlugins,
                                                   "GST_PLUGIN_PATH_1_0=" + noPlugins,
                                                   "GST_REGISTRY_1_0=" + noPlugins + "/registry"};

  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::string says;
    int exit;
  };
  for (const Case& c : std::vector<Case>{
           {{"--port=" + port}, {}, "error: cannot listen on 127.0.0.1:" + port, 1},
           {{}, withoutPlugins, "error: no video encoder is present", 1},
           {{"--codec=openh264"}, withoutPlugins,
            "error: the GStreamer element 'webrtcbin' is missing (Debian package "
            "gstreamer1.0-plugins-bad)",
            1},
           {{"--source=99"}, {}, "error: --source=99 is not a row of the source table", 1},
           {{"--browser=/bin/false"}, {}, "error: the browser ended before it reported: exited with status 1", 1},
           {{}, {"DISPLAY=:none"}, "error: listing the sources failed: Cannot open the X display", 1},
           {{"--codec=h265"}, {}, "scmodule-call: bad value for --codec: 'h265'", 2},
       }) {
    std::vector<std::string> argv = {SCM_CALL_PATH, "--width=640", "--height=480", "--seconds=3"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    std::vector<std::string> environment = server.environment();
    for (const std::string& entry : sound.clientEnvironment()) environment.push_back(entry);
    environment.push_back("SCM_PLATFORM=x11");
    for (const std::string& entry : c.environment) {  // replaces an entry of the same name
      std::string name = entry.substr(0, entry.find('=') + 1);
      std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
      environment.push_back(entry);
    }
    harness::ProgramResult result = harness::runProgram(argv, environment, 60s);
    const std::string& said = result.output;
    EXPECT_TRUE(WIFEXITED(result.status) && WEXITSTATUS(result.status) == c.exit)
        << harness::describeWaitStatus(result.status) << "\n" << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << "expected: " << c.says << "\n" << said;
  }
  close(taken);
}

}  // namespace
}  // namespace scm::call::test
