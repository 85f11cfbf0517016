#pragma once
// What the test client programs (scm-x11-client, scm-wayland-client) share on their side of
// ClientProtocol.h: answering a request line, the paint clock, and the animation's pace.
// Each client is single-threaded; these run on its one thread.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "programs/harness/ClientProtocol.h"

namespace scm::harness::protocol {

// Ends the client with its last words on standard error (the harness shows them).
[[noreturn]] inline void die(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", program, message.c_str());
  std::exit(1);
}

// The paint time of a mark: steady_clock, the clock every process of the machine shares.
inline std::int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes one line to the harness (standard output); false when it can no longer be answered.
inline bool say(std::string line) {
  line += "\n";
  return ::write(1, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

// Answers one request line on standard output: "ok ..." from `answer`, or "error <what>".
// False when the harness can no longer be answered.
inline bool serve(const std::string& line, const std::function<std::string(Request&)>& answer) {
  Request r{words(line)};
  if (r.words.empty()) return true;
  std::string text;
  try {
    text = answer(r);
  } catch (const std::exception& e) {
    text = std::string("error ") + e.what();
  }
  return say(std::move(text));
}

// The animation's pace: `fps` frames a second, or none.
class Pace {
 public:
  using Clock = std::chrono::steady_clock;
  void set(long long fps) {
    period_ = fps == 0 ? Clock::duration::zero()
                       : std::chrono::duration_cast<Clock::duration>(
                             std::chrono::nanoseconds(1'000'000'000 / fps));
    next_ = Clock::now();
  }
  // Until the next frame is due, for poll(); -1 without an animation.
  int timeoutMs() const {
    if (period_.count() == 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_ - Clock::now());
    return static_cast<int>(left.count() > 0 ? left.count() : 0);
  }
  // True once per due frame.
  bool due() {
    if (period_.count() == 0 || Clock::now() < next_) return false;
    next_ += period_;
    // Late by more than a frame (a slow server): pace on from now instead of catching up.
    if (Clock::now() > next_) next_ = Clock::now() + period_;
    return true;
  }

 private:
  Clock::duration period_{0};
  Clock::time_point next_;
};

}  // namespace scm::harness::protocol
