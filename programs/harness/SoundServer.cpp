/*
 * Runs a PipeWire or PulseAudio server inside a temporary folder and gives tests ways to reach it,
 * feed it sound and break it. The constructor makes the folder, starts the processes in dependency
 * order and returns once the pulse socket answers and the devices are set up. Each start step
 * polls a socket by connecting to it, and fails with the server's log in the message. processes_
 * holds the children in start order, and kill() and restart() depend on that order; the destructor
 * ends them before it deletes the folder.
 */
#include "programs/harness/SoundServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace scm::harness {

namespace {

using Clock = std::chrono::steady_clock;
// Each wait takes its own deadline from this, so a PipeWire start, with four waits in a row, can
// take longer than 30 s in total before it fails.
constexpr auto kStartBound = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// A file that cannot be opened gives an empty string, so an error message can still be built when
// the log does not exist yet.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// Short pauses of the harness's own polling (a socket to appear, a process to end); the
// waits themselves are bounded by their callers.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// Connects instead of looking for the file, because a killed server leaves its socket file behind
// and a connection to that is refused. Any failure counts as "not yet", and the callers try again.
bool socketAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address starts zeroed and one byte is held back, so the path stays terminated. Longer
  // paths would be cut, which is one reason to keep the folder name short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

SoundServer::SoundServer(SoundServerOptions options) : options_(options) {
  // mkdtemp writes the final name into this array, so it cannot be a string literal. The pulse
  // socket's path comes to 34 characters, well within the 108 bytes of sun_path on Linux.
  char pattern[] = "/tmp/scm-sound-XXXXXX";
  if (!::mkdtemp(pattern))
    fail(std::string("could not make a runtime folder: ") + std::strerror(errno));
  folder_ = pattern;
  address_ = "unix:" + folder_ + "/pulse/native";
  try {
    startProcesses();
  } catch (...) {
    // The destructor does not run when the constructor throws, so the cleanup is repeated here.
    // The children go first, since they still use the folder's sockets and logs.
    processes_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

SoundServer::~SoundServer() {
  while (!processes_.empty()) processes_.pop_back();  // reverse order of start
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

// Servers and clients get the same entries, so they meet in the private folder and not in the
// user's own session. HOME points there too, which lets files written below it disappear with the
// folder. The bus address must match the one given to dbus-daemon in startProcesses().
std::vector<std::string> SoundServer::environment() const {
  return {"XDG_RUNTIME_DIR=" + folder_,
          "PIPEWIRE_RUNTIME_DIR=" + folder_,
          "PULSE_RUNTIME_PATH=" + folder_ + "/pulse",
          "HOME=" + folder_,
          "DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder_ + "/bus",
          "PULSE_SERVER=" + address_,
          "PIPEWIRE_REMOTE=",
          "DISPLAY="};
}

void SoundServer::spawn(std::vector<std::string> argv, const std::string& log) {
  SpawnOptions options;
  // A test that dies without its destructors (a sanitizer's abort, a time-out) takes its
  // servers with it: setpriv execs the server with SIGKILL as its parent-death signal.
  options.argv = {"setpriv", "--pdeathsig", "KILL"};
  options.argv.insert(options.argv.end(), argv.begin(), argv.end());
  options.environment = environment();
  options.stderrPath = log;
  // Growing the vector can move its elements, so a reference from processes_.back() must not be
  // held across another spawn().
  processes_.emplace_back(options);
}

std::vector<std::string> SoundServer::clientEnvironment() const { return environment(); }

void SoundServer::waitForSocket(ChildProcess& child) {
  const std::string socket = folder_ + "/pulse/native";
  const auto deadline = Clock::now() + kStartBound;
  while (!socketAnswers(socket)) {
    // Checked before the deadline, so that a server that crashes at start is reported at once and
    // not after 30 s.
    if (!child.running())
      fail("the sound server ended at start; its log: " + readFile(folder_ + "/server.log"));
    if (Clock::now() > deadline)
      fail("the sound server's socket did not appear within 30 s; its log: " +
           readFile(folder_ + "/server.log"));
    pause();
  }
}

void SoundServer::startProcesses() {
  const std::string log = folder_ + "/server.log";
  if (options_.kind == SoundServerKind::pulseaudio) {
    // The devices live in this file, so restart() gets them back by starting PulseAudio with it
    // again, without configure(). The order matters: the remap source needs the monitor of the
    // microphone feed, and the defaults need devices that exist.
    std::ofstream config(folder_ + "/default.pa");
    config << "load-module module-native-protocol-unix socket=" << folder_
           << "/pulse/native auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=" << kOutput << "\n"
           << "load-module module-null-sink sink_name=" << kMicrophoneFeed << "\n"
           << "load-module module-remap-source source_name=" << kMicrophone
           << " master=" << kMicrophoneFeed << ".monitor\n"
           << "set-default-sink " << kOutput << "\n"
           << "set-default-source " << kMicrophone << "\n";
    // Flushes the script to disk before PulseAudio is started to read it.
    config.close();
    // Staying in the foreground keeps the server our direct child, so its process id remains valid
    // for signals and reaping. The idle time of -1 stops it from exiting while no client is
    // connected.
    spawn({"pulseaudio", "-n", "-F", folder_ + "/default.pa", "--daemonize=no",
           "--exit-idle-time=-1", "--use-pid-file=no"},
          log);
    waitForSocket(processes_.back());
    return;
  }
  // wireplumber needs a session bus; a private one, on a socket in the folder.
  spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
         "--address=unix:path=" + folder_ + "/bus"},
        folder_ + "/dbus.log");
  // The bus is the first entry in processes_, which kill() relies on to spare it. It has to accept
  // connections before startPipewire() starts wireplumber.
  const auto deadline = Clock::now() + kStartBound;
  while (!socketAnswers(folder_ + "/bus")) {
    if (!processes_.back().running() || Clock::now() > deadline)
      fail("the private D-Bus session bus did not start; its log: " +
           readFile(folder_ + "/dbus.log"));
    pause();
  }
  startPipewire();
  // Wait for the socket itself, never with a client: a client that ran first would make the
  // pulse folder, and pipewire-pulse then ends ("mkdir() ... failed: File exists").
  waitForSocket(processes_.back());
  configure();
}

// Loads the devices once, outside the retry loop, because a repeated load-module would add further
// copies. A failure in these three calls is thrown at once.
void SoundServer::configure() {
  pactl({"load-module", "module-null-sink", std::string("sink_name=") + kOutput});
  pactl({"load-module", "module-null-sink", std::string("sink_name=") + kMicrophoneFeed});
  pactl({"load-module", "module-remap-source", std::string("source_name=") + kMicrophone,
         std::string("master=") + kMicrophoneFeed + ".monitor"});
  // The defaults go through the session manager, which may still be starting.
  const auto deadline = Clock::now() + kStartBound;
  for (;;) {
    try {
      pactl({"set-default-sink", kOutput});
      pactl({"set-default-source", kMicrophone});
      // Success of the two set commands is not taken as proof; the loop ends when the server
      // itself reports both names.
      auto info = pactl({"info"});
      if (info.find(std::string("Default Sink: ") + kOutput) != std::string::npos &&
          info.find(std::string("Default Source: ") + kMicrophone) != std::string::npos)
        return;
    } catch (const std::runtime_error& e) {
      // Until the deadline a failing pactl just leads to another try; after it, the last error is
      // passed on. The check below covers the other case, where pactl succeeds but the defaults do
      // not show up.
      if (Clock::now() > deadline)
        fail(std::string(e.what()) + "; the server's log: " + readFile(folder_ + "/server.log"));
    }
    if (Clock::now() > deadline)
      fail("the sound server did not take the default devices; its log: " +
           readFile(folder_ + "/server.log"));
    pause();
  }
}

// Works from the newest process to the oldest, waiting up to 5 s for each. With PipeWire the list
// is bus, pipewire, wireplumber, pipewire-pulse: the last three are killed and erased, and the bus
// remains as entry 0 for restart().
void SoundServer::kill() {
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    // The bus stays: only the sound server dies.
    if (options_.kind == SoundServerKind::pipewire && it == processes_.rend() - 1) continue;
    it->signal(SIGKILL);
    it->waitFor(std::chrono::seconds(5));
  }
  if (options_.kind == SoundServerKind::pipewire)
    processes_.erase(processes_.begin() + 1, processes_.end());
  else
    processes_.clear();
}

void SoundServer::restart() {
  const std::string log = folder_ + "/server.log";
  if (options_.kind == SoundServerKind::pulseaudio) {
    spawn({"pulseaudio", "-n", "-F", folder_ + "/default.pa", "--daemonize=no",
           "--exit-idle-time=-1", "--use-pid-file=no"},
          log);
    waitForSocket(processes_.back());
    return;
  }
  // Devices loaded through pactl ended with the old processes, so configure() has to load them
  // again once the socket answers.
  startPipewire();
  waitForSocket(processes_.back());
  configure();
}

void SoundServer::startPipewire() {
  const std::string log = folder_ + "/server.log";
  spawn({"pipewire"}, log);
  // Its clients give up when its socket is not there yet.
  const auto deadline = Clock::now() + kStartBound;
  // Here processes_.back() is still pipewire. After this function returns it is pipewire-pulse,
  // which the callers hand to waitForSocket().
  while (!socketAnswers(folder_ + "/pipewire-0")) {
    if (!processes_.back().running() || Clock::now() > deadline)
      fail("pipewire did not start; its log: " + readFile(log));
    pause();
  }
  spawn({"wireplumber"}, log);
  spawn({"pipewire-pulse"}, log);
}

std::string SoundServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  // The error text carries the arguments, the exit status, pactl's output and the server's log, so
  // a failed test can be understood after the folder is gone.
  auto result = runProgram(argv, clientEnvironment());
  if (!result.succeeded()) {
    std::string command;
    for (auto& a : args) command += " " + a;
    fail("pactl" + command + " " + describeWaitStatus(result.status) + ": " + result.output +
         "; the server's log: " + readFile(folder_ + "/server.log"));
  }
  return result.output;
}

// The player is not added to processes_: the caller owns it, and kill() does not signal it.
ChildProcess SoundServer::play(const std::string& wavFile, const std::string& sink) const {
  SpawnOptions options;
  options.argv = {"setpriv", "--pdeathsig", "KILL", "paplay", "--server=" + address_,
                  "--device=" + sink, wavFile};
  options.environment = clientEnvironment();
  options.stderrPath = folder_ + "/paplay.log";
  return ChildProcess(options);
}

// Writes a 44-byte header and then interleaved samples. One second with the default channels and
// rate gives 48000 frames, 192000 data bytes and a RIFF size of 192036. Numbers go out in host
// byte order, which is WAV's order on a little-endian machine. The amplitude is a fraction of full
// scale and must stay within 1, or the samples leave the 16-bit range. A second tone of the same
// name replaces the first.
std::string SoundServer::writeTone(const std::string& name, double frequency, double amplitude,
                                   double seconds, int channels, int rate) const {
  const std::string path = folder_ + "/" + name + ".wav";
  const auto frames = static_cast<std::uint32_t>(seconds * rate);
  const std::uint32_t dataBytes = frames * static_cast<std::uint32_t>(channels) * 2;
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  u32(36 + dataBytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(static_cast<std::uint32_t>(rate));
  u32(static_cast<std::uint32_t>(rate * channels * 2));
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out.write("data", 4);
  u32(dataBytes);
  constexpr double kPi = 3.14159265358979323846;
  for (std::uint32_t f = 0; f < frames; ++f) {
    auto v = static_cast<std::int16_t>(
        std::lround(32767.0 * amplitude * std::sin(2 * kPi * frequency * f / rate)));
    for (int c = 0; c < channels; ++c) out.write(reinterpret_cast<const char*>(&v), 2);
  }
  // The stream keeps its failed state, so this also catches a file that could not be opened.
  if (!out) fail("could not write " + path);
  return path;
}

}  // namespace scm::harness
