// Following a captured window to its successor when its program closes it (a restart, a
// window reopened), when the host asked for it (CaptureExtensions::followWindow).
//
// The search looks at the service's windows every kLookEvery for followWindowSeconds (real
// time). It gives the strand up for every look and for the new stream's start; after each
// wait it goes on only if the capture still runs on the ended stream, so a host's stop or
// start meanwhile ends the search without a word. A window that is still listed did not
// close: its stream failed for another reason, which ends the capture as before. (An X server
// hands a restarted program the window numbers of the one that ended, so a listed window of
// that number but of another process is a successor, not the closed window.)

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <cassert>
#include <cmath>
#include <exception>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/Healing.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/runtime/Format.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::engine {
namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(100);

bool same(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && !a->empty() && *a == *b;
}

std::string bundleOf(const sc::Window& window) {
  return window.owningApplication ? window.owningApplication->bundleIdentifier : std::string();
}

// How well `candidate` stands for the closed window: 3 for its title and role, 2 for its
// title, 1 for its role, 0 for none or another application's window.
int matchOf(const sc::Window& closed, const sc::Window& candidate) {
  const std::string bundle = bundleOf(closed);
  if (bundle.empty() || bundleOf(candidate) != bundle || candidate.isDesktop) return 0;
  return (same(closed.title, candidate.title) ? 2 : 0) +
         (same(closed.role, candidate.role) ? 1 : 0);
}

sc::WindowRef successorOf(const sc::Window& closed, const std::vector<sc::WindowRef>& windows) {
  sc::WindowRef best;
  int bestMatch = 0;
  for (const sc::WindowRef& candidate : windows) {
    if (!candidate) continue;
    const int match = matchOf(closed, *candidate);
    if (match > bestMatch) {
      best = candidate;
      bestMatch = match;
    }
  }
  return best;
}

std::int32_t processOf(const sc::Window& window) {
  return window.owningApplication ? window.owningApplication->processID : 0;
}

// `listed` is the window `closed` itself, not a new one that took its number.
bool isTheSameWindow(const sc::Window& closed, const sc::Window& listed) {
  if (listed.windowID != closed.windowID) return false;
  const std::int32_t was = processOf(closed), is = processOf(listed);
  return was == 0 || is == 0 || was == is;
}

std::string named(const sc::Window& window) {
  return "\"" + window.title.value_or("") + "\" (window " + std::to_string(window.windowID) + ")";
}

}  // namespace

tasks::Task<void> CaptureActor::followWindow(sc::StreamRef ended, rt::ErrorRef error) {
  assert(onStrand());
  const sc::WindowRef closed = streamRecipe.filter ? streamRecipe.filter->window() : nullptr;
  if (!closed || bundleOf(*closed).empty()) {
    handleStreamError(error);
    co_return;
  }
  HealingScope scope(*this);
  const std::uint64_t run = captureRun;
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::duration<double>(extensions.followWindowSeconds));
  for (;;) {
    sc::ShareableContentRef content;
    try {
      content = co_await sc::fetchShareableContent(*services().screenCapture, false, true);
    } catch (...) {
      // A look that failed is only a look: the next one may answer.
    }
    assert(onStrand());
    if (!stillOn(run, ended)) co_return;
    if (content) {
      const bool stillListed =
          std::any_of(content->windows.begin(), content->windows.end(),
                      [&](const sc::WindowRef& w) { return w && isTheSameWindow(*closed, *w); });
      if (stillListed) break;
      if (sc::WindowRef successor = successorOf(*closed, content->windows)) {
        StreamRecipe recipe = streamRecipe;
        recipe.filter = sc::ContentFilter::desktopIndependentWindow(successor);
        sc::StreamRef replacement;
        try {
          replacement = co_await startStreamFrom(recipe);
        } catch (...) {
          rt::log("⚠️ Capture: the window " + named(*successor) + " could not be captured: " +
                  rt::errorFrom(std::current_exception())->localizedDescription());
        }
        assert(onStrand());
        co_await waitForStopToFinish();
        if (!stillOn(run, ended)) {
          if (replacement) co_await discardStream(std::move(replacement));
          co_return;
        }
        if (replacement) {
          streamRecipe.filter = recipe.filter;
          contentFilter = recipe.filter;
          takeReplacement(std::move(replacement));
          health.noteWindowFollowed();
          notify(CaptureNoticeKind::followedWindow,
                 "🪟 Capture: the window " + named(*closed) + " closed; now capturing " +
                     named(*successor) + " of the same application");
          co_return;
        }
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    co_await sleepRealFor(kLookEvery);
    assert(onStrand());
    if (!stillOn(run, ended)) co_return;
  }
  handleStreamError(error);
}

}  // namespace scm::engine
