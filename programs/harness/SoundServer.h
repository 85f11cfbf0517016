#pragma once
// A private sound server for tests, the demo and the benchmarks: PipeWire (pipewire,
// wireplumber and pipewire-pulse, with a private D-Bus session bus that wireplumber needs) or
// PulseAudio, in a private runtime folder (mktemp -d), answering on its own pulse socket.
// It has a null sink "scm_output" as the default output and, as the default input, a remap
// source "scm_microphone" on the monitor of a null sink "mic_feed" (play into mic_feed to
// speak into the microphone).
//
// Everything it starts it stops by process id and reaps. Not thread-safe: one owner.

#include <string>
#include <vector>

#include "programs/harness/ChildProcess.h"

namespace scm::harness {

enum class SoundServerKind { pipewire, pulseaudio };

struct SoundServerOptions {
  SoundServerKind kind = SoundServerKind::pipewire;
};

class SoundServer {
 public:
  explicit SoundServer(SoundServerOptions options = {});  // throws std::runtime_error saying why
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // The server address for libpulse ("unix:<folder>/pulse/native").
  const std::string& address() const { return address_; }
  const std::string& folder() const { return folder_; }
  static constexpr const char* kOutput = "scm_output";
  static constexpr const char* kMicrophoneFeed = "mic_feed";
  static constexpr const char* kMicrophone = "scm_microphone";

  // SIGKILL the server's processes now and reap them (fault tests). The socket stays behind.
  void kill();
  // Starts the server again on the same socket, with the same sinks (after kill()).
  void restart();

  // The environment of a client of this server (PULSE_SERVER and the runtime folders), as
  // entries that replace or add to the caller's own.
  std::vector<std::string> clientEnvironment() const;
  // Runs pactl against the server; its standard output. Throws when it fails.
  std::string pactl(const std::vector<std::string>& args) const;
  // Plays a WAV file into `sink` (paplay); the process ends when the file has played.
  ChildProcess play(const std::string& wavFile, const std::string& sink) const;
  // Writes a 16-bit WAV of a sine tone (every channel the same) into the server's folder.
  std::string writeTone(const std::string& name, double frequency, double amplitude, double seconds,
                        int channels = 2, int rate = 48000) const;

 private:
  void startProcesses();
  void startPipewire();
  void configure();
  std::vector<std::string> environment() const;
  void waitForSocket(ChildProcess& owner);
  void spawn(std::vector<std::string> argv, const std::string& log);

  SoundServerOptions options_;
  std::string folder_, address_;
  std::vector<ChildProcess> processes_;  // in start order; stopped in reverse
};

}  // namespace scm::harness
