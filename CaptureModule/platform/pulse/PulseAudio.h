#pragma once
// The sound-server backend (libpulse: PulseAudio, or PipeWire through pipewire-pulse): system
// audio for capture streams and the microphone. Each capture and each microphone session
// records on a connection of its own (one libpulse loop thread each), so a lost server ends or
// reconnects each of them independently.
//
// Authorization: the desktop has no permission model for the microphone, so the microphone is
// authorized while a sound server answers; without one it is restricted (the system, not the
// user, keeps it from being used), and a request for access answers false.

#include <chrono>
#include <memory>
#include <string>

#include "CaptureModule/platform/capture/SystemAudio.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/system/MediaCapture.h"

namespace scm::pulse {

struct Options {
  std::string server;                       // empty: libpulse's own choice
  std::chrono::milliseconds timeout{3000};  // bound of every wait on the server
};

// What the server answers (a bounded wait): null when it answers, else why not (the error
// names libpulse's reason, e.g. "Connection refused"). Any thread.
rt::ErrorRef probe(const Options& options);

std::shared_ptr<sc::SystemAudioSource> makeSystemAudioSource(Options options);
std::shared_ptr<sys::MediaCapture> makeMediaCapture(Options options);

}  // namespace scm::pulse
