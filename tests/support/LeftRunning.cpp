// The check behind DesktopTest::TearDown in test programs that link an engine (either build):
// whatever the simulated desktop has running must be held by a live engine.

#include <algorithm>
#include <asio/post.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CaptureModule/engine/CaptureActor.h"
#include "tests/support/Fixture.h"

namespace scm::test {
namespace {

struct Held {
  std::vector<sc::StreamRef> streams;
  std::vector<sys::CaptureSessionRef> sessions;
};

struct Answer {
  std::mutex mutex;
  std::condition_variable done;
  bool answered = false;
  sc::StreamRef stream;
  sys::CaptureSessionRef session;
};

// What the engines of `services` hold, read on each engine's strand. An engine that does not
// answer within the bound (its strand blocked) is reported and counts as holding nothing.
Held heldByEngines(const platform::Services& services, std::vector<std::string>& problems) {
  Held held;
  for (const auto& actor : engine::CaptureActor::liveInstances()) {
    if (&actor->services() != &services) continue;
    auto answer = std::make_shared<Answer>();
    asio::post(actor->strand(), [actor, answer] {
      std::lock_guard lock(answer->mutex);
      answer->stream = actor->stream;
      answer->session = actor->captureSession;
      answer->answered = true;
      answer->done.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    if (!answer->done.wait_for(lock, kBound, [&] { return answer->answered; })) {
      problems.push_back("an engine whose strand did not answer");
      continue;
    }
    if (answer->stream) held.streams.push_back(answer->stream);
    if (answer->session) held.sessions.push_back(answer->session);
  }
  return held;
}

template <typename T>
bool contains(const std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::vector<std::string> leftRunning(sim::SimulatedDesktop& desktop) {
  std::vector<std::string> left;
  Held held = heldByEngines(*desktop.services(), left);
  std::size_t index = 0;
  for (const auto& stream : desktop.streams()) {
    ++index;
    if (stream->isRunning() && !contains(held.streams, sc::StreamRef(stream)))
      left.push_back("live stream " + std::to_string(index) + " runs, held by no engine");
  }
  index = 0;
  for (const auto& session : desktop.captureSessions()) {
    ++index;
    if (session->isRunning() && !contains(held.sessions, session))
      left.push_back("live microphone session " + std::to_string(index) +
                     " runs, held by no engine");
  }
  for (const auto& released : desktop.releasedWhileRunning())
    left.push_back(released + ", released while running");
  return left;
}

[[maybe_unused]] const bool installed = [] {
  leftRunningCheck() = &leftRunning;
  return true;
}();

}  // namespace
}  // namespace scm::test
