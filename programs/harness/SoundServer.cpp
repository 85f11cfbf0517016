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

#include <atomic>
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

extern char** environ;

namespace scm::harness {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartBound = std::chrono::seconds(30);

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// Short pauses of the harness's own polling (a socket to appear, a process to end); the
// waits themselves are bounded by their callers.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

bool socketAnswers(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& environment,
                           const std::string& logFile) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Its own process group, so that a terminal's signals reach only the test.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  int rc = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    pid_ = -1;
    fail("could not start " + argv[0] + ": " + std::strerror(rc));
  }
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) end(SIGTERM);
  if (pidfd_ >= 0) ::close(pidfd_);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), status_(other.status_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) end(SIGTERM);
    if (pidfd_ >= 0) ::close(pidfd_);
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    status_ = other.status_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

bool ChildProcess::running() { return wait(0) == -1 && pid_ > 0; }

int ChildProcess::wait(double seconds) {
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return status_;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return -1;
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      pause();
    }
  }
}

void ChildProcess::end(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  if (wait(5) != -1) return;
  ::kill(pid_, SIGKILL);
  wait(5);
}

SoundServer::SoundServer(SoundServerOptions options) : options_(options) {
  char pattern[] = "/tmp/scm-sound-XXXXXX";
  if (!::mkdtemp(pattern))
    fail(std::string("could not make a runtime folder: ") + std::strerror(errno));
  folder_ = pattern;
  address_ = "unix:" + folder_ + "/pulse/native";
  try {
    startProcesses();
  } catch (...) {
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

std::vector<std::string> SoundServer::environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    for (const char* drop : {"XDG_RUNTIME_DIR=", "PULSE_RUNTIME_PATH=", "PULSE_SERVER=",
                             "DBUS_SESSION_BUS_ADDRESS=", "PIPEWIRE_REMOTE=", "PULSE_SINK=",
                             "PULSE_SOURCE=", "PIPEWIRE_RUNTIME_DIR=", "HOME=", "DISPLAY="})
      if (entry.rfind(drop, 0) == 0) entry.clear();
    if (!entry.empty()) env.push_back(entry);
  }
  env.push_back("XDG_RUNTIME_DIR=" + folder_);
  env.push_back("PIPEWIRE_RUNTIME_DIR=" + folder_);
  env.push_back("PULSE_RUNTIME_PATH=" + folder_ + "/pulse");
  env.push_back("HOME=" + folder_);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + folder_ + "/bus");
  return env;
}

std::vector<std::string> SoundServer::clientEnvironment() const {
  auto env = environment();
  env.push_back("PULSE_SERVER=" + address_);
  return env;
}

void SoundServer::waitForSocket(const ChildProcess& owner) {
  const std::string socket = folder_ + "/pulse/native";
  const auto deadline = Clock::now() + kStartBound;
  auto& child = const_cast<ChildProcess&>(owner);
  while (!socketAnswers(socket)) {
    if (!child.running())
      fail("the sound server ended at start; its log: " + readFile(folder_ + "/server.log"));
    if (Clock::now() > deadline)
      fail("the sound server's socket did not appear within 30 s; its log: " +
           readFile(folder_ + "/server.log"));
    pause();
  }
}

void SoundServer::startProcesses() {
  const auto env = environment();
  const std::string log = folder_ + "/server.log";
  if (options_.kind == SoundServerKind::pulseaudio) {
    std::ofstream config(folder_ + "/default.pa");
    config << "load-module module-native-protocol-unix socket=" << folder_
           << "/pulse/native auth-anonymous=1\n"
           << "load-module module-null-sink sink_name=" << kOutput << "\n"
           << "load-module module-null-sink sink_name=" << kMicrophoneFeed << "\n"
           << "load-module module-remap-source source_name=" << kMicrophone
           << " master=" << kMicrophoneFeed << ".monitor\n"
           << "set-default-sink " << kOutput << "\n"
           << "set-default-source " << kMicrophone << "\n";
    config.close();
    processes_.emplace_back(
        std::vector<std::string>{"pulseaudio", "-n", "-F", folder_ + "/default.pa",
                                 "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no"},
        env, log);
    waitForSocket(processes_.back());
    return;
  }
  // wireplumber needs a session bus; a private one, on a socket in the folder.
  processes_.emplace_back(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                               "--address=unix:path=" + folder_ + "/bus"},
      env, folder_ + "/dbus.log");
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
      auto info = pactl({"info"});
      if (info.find(std::string("Default Sink: ") + kOutput) != std::string::npos &&
          info.find(std::string("Default Source: ") + kMicrophone) != std::string::npos)
        return;
    } catch (const std::runtime_error& e) {
      if (Clock::now() > deadline)
        fail(std::string(e.what()) + "; the server's log: " + readFile(folder_ + "/server.log"));
    }
    if (Clock::now() > deadline)
      fail("the sound server did not take the default devices; its log: " +
           readFile(folder_ + "/server.log"));
    pause();
  }
}

void SoundServer::kill() {
  for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
    // The bus stays: only the sound server dies.
    if (options_.kind == SoundServerKind::pipewire && it == processes_.rend() - 1) continue;
    it->end(SIGKILL);
  }
  if (options_.kind == SoundServerKind::pipewire)
    processes_.erase(processes_.begin() + 1, processes_.end());
  else
    processes_.clear();
}

void SoundServer::restart() {
  const auto env = environment();
  const std::string log = folder_ + "/server.log";
  if (options_.kind == SoundServerKind::pulseaudio) {
    processes_.emplace_back(
        std::vector<std::string>{"pulseaudio", "-n", "-F", folder_ + "/default.pa",
                                 "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no"},
        env, log);
    waitForSocket(processes_.back());
    return;
  }
  startPipewire();
  waitForSocket(processes_.back());
  configure();
}

void SoundServer::startPipewire() {
  const auto env = environment();
  const std::string log = folder_ + "/server.log";
  processes_.emplace_back(std::vector<std::string>{"pipewire"}, env, log);
  // Its clients give up when its socket is not there yet.
  const auto deadline = Clock::now() + kStartBound;
  while (!socketAnswers(folder_ + "/pipewire-0")) {
    if (!processes_.back().running() || Clock::now() > deadline)
      fail("pipewire did not start; its log: " + readFile(log));
    pause();
  }
  processes_.emplace_back(std::vector<std::string>{"wireplumber"}, env, log);
  processes_.emplace_back(std::vector<std::string>{"pipewire-pulse"}, env, log);
}

std::string SoundServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  static std::atomic<int> counter{0};
  const std::string out = folder_ + "/pactl." + std::to_string(++counter) + ".out";
  ChildProcess child(argv, clientEnvironment(), out);
  int status = child.wait(10);
  std::string text = readFile(out);
  std::remove(out.c_str());
  if (status != 0) {
    std::string command;
    for (auto& a : args) command += " " + a;
    fail("pactl" + command + " failed (" + std::to_string(status) + "): " + text +
         "; the server's log: " + readFile(folder_ + "/server.log"));
  }
  return text;
}

ChildProcess SoundServer::play(const std::string& wavFile, const std::string& sink) const {
  return ChildProcess({"paplay", "--server=" + address_, "--device=" + sink, wavFile},
                      clientEnvironment(), folder_ + "/paplay.log");
}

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
  if (!out) fail("could not write " + path);
  return path;
}

}  // namespace scm::harness
