#include "CaptureModule/platform/tasks/Clock.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <atomic>
#include <cmath>
#include <limits>

namespace scm::tasks {
namespace {

std::atomic<double> scale{1.0};

}  // namespace

double Clock::timeScale() { return scale.load(); }

void Clock::setTimeScale(double newScale) { scale.store(newScale); }

std::chrono::nanoseconds Clock::scaled(std::chrono::nanoseconds nominal) {
  // Saturates instead of overflowing: a timer far beyond the process's life is the same as one
  // that never fires, and a negative or NaN duration is due at once.
  double real = static_cast<double>(nominal.count()) * timeScale();
  if (!(real > 0)) return std::chrono::nanoseconds::zero();
  constexpr auto kMax = std::chrono::nanoseconds::max().count();
  if (real >= static_cast<double>(kMax)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::chrono::nanoseconds::rep>(std::llround(real)));
}

Task<void> sleepFor(std::chrono::nanoseconds nominal) {
  asio::steady_timer timer(co_await asio::this_coro::executor, Clock::scaled(nominal));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace scm::tasks
