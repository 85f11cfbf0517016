// Every order of two (and in a few scenarios three) concurrent requests. Each scenario starts from
// a running capture with a source set; every asynchronous platform call (content snapshot, stream
// start and stop, the microphone prompt) is held at a gate, and the picker is answered only when
// the explorer says so. At each point where nothing moves any more, every running stream and the
// microphone deliver a sample, and the explorer picks what happens next: one held call goes on, the
// picker is answered, or the host issues its next request. After each
// run it checks that
//   - every completion was called exactly once, and a manager's on the main queue;
//   - nothing runs that no live engine holds (the fixture's end-of-test check);
//   - isCapturing is true exactly when the engine holds a running stream;
//   - no sample reached the host after a stop's completion unless a start that ended later
//     began the capture again.
// Built into both builds' test programs; the basic build has no mode starts and no quality
// update.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/capture/ContentFilter.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/sim/SimulatedDesktop.h"
#include "CaptureModule/platform/tasks/Clock.h"
#include "tests/support/Explorer.h"
#include "tests/support/Fixture.h"
#include "tests/support/Waiting.h"

namespace scm::test {
namespace {

using engine::CaptureActor;
using manager::ScreenCaptureManager;

enum class Request {
  start,
  stop,
#if !SCM_BASIC_BUILD
  audioOnlyStart,
  quality,
#endif
  source,
  picker,
};

const char* nameOf(Request r) {
  switch (r) {
    case Request::start:
      return "start";
    case Request::stop:
      return "stop";
#if !SCM_BASIC_BUILD
    case Request::audioOnlyStart:
      return "audioOnlyStart";
    case Request::quality:
      return "quality";
#endif
    case Request::source:
      return "source";
    case Request::picker:
      return "picker";
  }
  return "?";
}

// Requests that begin a capture again when they succeed.
bool startsCapture(Request r) {
#if !SCM_BASIC_BUILD
  if (r == Request::audioOnlyStart || r == Request::quality) return true;
#endif
  return r == Request::start;
}

const sim::Call kGated[] = {sim::Call::shareableContent, sim::Call::streamStart,
                            sim::Call::streamStop, sim::Call::microphoneRequest};

// Lines written per sample: they come whenever a stream produces, so they say nothing about
// the order of the requests.
bool isSampleLine(const std::string& line) {
  static const char* const prefixes[] = {"🎵 System audio buffer",
                                         "🎵 Audio format",
                                         "🎵 Audio is Linear",
                                         "⚠️ Audio format is not",
                                         "🎵 Audio samples in",
                                         "🎵 Calling webrtcAudio",
                                         "⚠️ webrtcAudioCallback",
                                         "🎵 Microphone audio buffer",
                                         "Microphone buffer for",
                                         "Video buffer for",
                                         "Audio buffer for"};
  for (const char* p : prefixes)
    if (line.rfind(p, 0) == 0) return true;
  return false;
}

// The events of one run in the order they happened, from any thread.
class Events {
 public:
  struct Ending {
    std::size_t calls = 0;
    bool allOnMain = true;
    bool failed = false;
    std::uint64_t at = 0;  // sequence number of the first call
    std::string error;
  };
  void sample() {
    std::lock_guard lock(mutex_);
    samples_.push_back(++sequence_);
  }
  void ended(std::size_t op, rt::ErrorRef error, bool onMain) {
    std::lock_guard lock(mutex_);
    Ending& e = endings_[op];
    if (e.calls++ == 0) {
      e.at = ++sequence_;
      e.failed = error != nullptr;
      e.error = error ? error->localizedDescription() : "";
    }
    e.allOnMain = e.allOnMain && onMain;
  }
  std::map<std::size_t, Ending> endings() const {
    std::lock_guard lock(mutex_);
    return endings_;
  }
  std::vector<std::uint64_t> samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t sequence_ = 0;
  std::vector<std::uint64_t> samples_;
  std::map<std::size_t, Ending> endings_;
};

// One run of a scenario on a desktop of its own.
class ScenarioRun {
 public:
  explicit ScenarioRun(std::vector<Request> requests) : requests_(std::move(requests)) {
    desktop_ = sim::SimulatedDesktop::create();
    desktop_->populateDefaultWorld();
    // Samples come where the explorer pushes them, so that each run is the same given its
    // choices (and a stream producing on its own would flood the engine).
    desktop_->setStreamsProduce(false);
    platform::install(desktop_->services());
    manager_ = ScreenCaptureManager::create(desktop_->services());
    actor_ = manager_->captureActor();
    auto events = events_;
    manager_->setVideoBufferCallback([events](const media::SampleBufferRef&) { events->sample(); });
    manager_->setAudioBufferCallback([events](const media::SampleBufferRef&) { events->sample(); });
  }
  ~ScenarioRun() {
    for (auto& [call, gate] : gates_) gate->open();
    platform::install(nullptr);
  }

  // A running capture of display 1; then every asynchronous call is held.
  bool setUp() {
    auto set = [](std::shared_ptr<CaptureActor> a) -> tasks::Task<bool> {
      try {
        co_await a->setCaptureSource("display", "1");
        co_await a->startCapture();
      } catch (...) {
        co_return false;
      }
      co_return true;
    };
    if (!runTask(set(actor_))) return false;
    auto content = runTask(sc::fetchAllShareableContent(*desktop_->services()->screenCapture));
    picked_ = sc::ContentFilter::displayExcludingApplications(content->displays.at(0), {}, {});
    for (sim::Call call : kGated) gates_[call] = desktop_->hold(call);
    log_.clear();
    return true;
  }

  std::size_t issued() const { return issued_; }
  bool allIssued() const { return issued_ == requests_.size(); }
  void issueNext() {
    std::size_t op = issued_++;
    auto events = events_;
    auto done = [events, op](rt::ErrorRef error) {
      events->ended(op, std::move(error), dispatch::isMainThread());
    };
    switch (requests_[op]) {
      case Request::start:
        manager_->startCapture(done);
        break;
      case Request::stop:
        manager_->stopCapture(done);
        break;
#if !SCM_BASIC_BUILD
      case Request::audioOnlyStart:
        manager_->startAudioOnlyCapture(done);
        break;
      case Request::quality:
        engineOp(
            [](std::shared_ptr<CaptureActor> a) { return a->updateCaptureQuality(1280, 720, 24); },
            done);
        break;
      case Request::source:
        // The engine's own resolution: the manager's five-second limit would make the run
        // depend on how long the explorer takes to choose.
        engineOp(
            [](std::shared_ptr<CaptureActor> a) { return a->setCaptureSource("display", "2"); },
            done);
        break;
#else
      case Request::source:
        manager_->setCaptureSource({{"type", "display"}, {"id", "2"}}, done);
        break;
#endif
      case Request::picker:
        pickerWaiting_ = true;
        manager_->selectSourceWithPicker(
            [done](rt::ErrorRef error, std::optional<rt::Dictionary>) { done(std::move(error)); });
        break;
    }
  }

  // A late sample from every running stream, and one from the microphone, as the platform may
  // deliver at any moment.
  void pushSamples() {
    media::Time pts = media::makeTime(static_cast<std::int64_t>(++pushed_), 30);
    for (auto& stream : desktop_->streams()) {
      if (!stream->isRunning()) continue;
      stream->push(sim::makeFrameSample(8, 4, 0, pts), sc::kStreamOutputScreen);
      stream->push(sim::makeAudioSample(2, 48000, 1024, pts), sc::kStreamOutputAudio);
    }
    desktop_->pushMicrophoneSample(sim::makeAudioSample(1, 48000, 1024, pts));
  }

  // What could happen next, once nothing moves: each held call going on, the picker's answer,
  // the host's next request.
  struct Option {
    enum { release, answer, issue } kind;
    sim::Call call = sim::Call::streamStart;
    std::size_t index = 0;
  };
  std::vector<Option> options() {
    std::vector<Option> out;
    for (sim::Call call : kGated)
      for (std::size_t i = 0; i < gates_[call]->heldCount(); ++i)
        out.push_back(Option{Option::release, call, i});
    if (pickerWaiting_ && desktop_->picker()->isActive()) out.push_back(Option{Option::answer});
    if (!allIssued()) out.push_back(Option{Option::issue});
    return out;
  }
  void take(const Option& option) {
    switch (option.kind) {
      case Option::release:
        gates_[option.call]->releaseOne(option.index);
        break;
      case Option::answer:
        pickerWaiting_ = false;
        desktop_->pickerPick(picked_);
        break;
      case Option::issue:
        issueNext();
        break;
    }
  }

  // Waits until every issued request has ended or waits on something only the explorer moves
  // (a held call, the picker) or on a stop (the hold-back), twice in a row with the engine and
  // the main queue drained in between. Returns the state there, or nothing at the bound.
  std::optional<std::string> settle() {
    std::optional<std::string> settled;
    bool ok = eventually([&] {
      auto first = snapshot();
      if (!first) return false;
      drainMainQueue();
      auto second = snapshot();
      if (second != first) return false;
      settled = second;
      return true;
    });
    if (!ok) return std::nullopt;
    return settled;
  }

  bool finished() const { return allIssued() && events_->endings().size() == requests_.size(); }

  // The checks after a run; an empty list when all hold.
  std::vector<std::string> check() {
    std::vector<std::string> problems;
    drainMainQueue();
    auto endings = events_->endings();
    for (std::size_t op = 0; op < requests_.size(); ++op) {
      auto it = endings.find(op);
      std::string name = std::string(nameOf(requests_[op])) + " #" + std::to_string(op + 1);
      if (it == endings.end()) {
        problems.push_back(name + " never completed");
        continue;
      }
      if (it->second.calls != 1)
        problems.push_back(name + " completed " + std::to_string(it->second.calls) + " times");
      if (isManagerRequest(requests_[op]) && !it->second.allOnMain)
        problems.push_back(name + " completed off the main queue");
    }
    if (LeftRunningCheck leftRunning = leftRunningCheck())
      for (auto& left : leftRunning(*desktop_)) problems.push_back("left running: " + left);
    struct Held {
      bool capturing;
      bool streamRuns;
    };
    Held held = onStrand(actor_, [](CaptureActor& a) {
      auto stream = std::dynamic_pointer_cast<sim::SimStream>(a.stream);
      return Held{a.isCapturing, stream && stream->isRunning()};
    });
    if (held.capturing != held.streamRuns)
      problems.push_back(std::string("isCapturing is ") + (held.capturing ? "true" : "false") +
                         " while the engine " +
                         (held.streamRuns ? "holds a running stream" : "holds no running stream"));
    for (auto& [op, ending] : endings) {
      if (requests_[op] != Request::stop || ending.failed) continue;
      bool restarted = false;
      for (auto& [other, later] : endings)
        if (startsCapture(requests_[other]) && !later.failed && later.at > ending.at)
          restarted = true;
      if (restarted) continue;
      auto samples = events_->samples();
      const std::uint64_t stoppedAt = ending.at;
      if (std::any_of(samples.begin(), samples.end(), [&](auto at) { return at > stoppedAt; }))
        problems.push_back("a sample reached the host after stop #" + std::to_string(op + 1) +
                           " completed");
    }
    return problems;
  }

  std::string describe(const Option& o) const {
    switch (o.kind) {
      case Option::release:
        return "release " + callName(o.call) + "[" + std::to_string(o.index) + "]";
      case Option::answer:
        return "answer the picker";
      case Option::issue:
        return std::string("issue ") + nameOf(requests_[issued_]);
    }
    return "?";
  }

 private:
  static bool isManagerRequest(Request r) {
#if !SCM_BASIC_BUILD
    return r != Request::quality && r != Request::source;
#else
    (void)r;
    return true;
#endif
  }
  static std::string callName(sim::Call call) {
    switch (call) {
      case sim::Call::shareableContent:
        return "content";
      case sim::Call::streamStart:
        return "streamStart";
      case sim::Call::streamStop:
        return "streamStop";
      case sim::Call::microphoneRequest:
        return "microphone";
      default:
        return "call";
    }
  }
  template <typename Operation>
  void engineOp(Operation operation, std::function<void(rt::ErrorRef)> done) {
    auto body = [actor = actor_, operation, done]() -> tasks::Task<void> {
      rt::ErrorRef error;
      try {
        co_await operation(actor);
      } catch (...) {
        error = rt::errorFrom(std::current_exception());
      }
      done(error);
    };
    tasks::spawnDetached(tasks::pool().get_executor(), std::move(body));
  }

  // Everything that decides what can happen from here, or nothing while something moves.
  std::optional<std::string> snapshot() {
    std::size_t waiting = 0;
    std::string state;
    for (sim::Call call : kGated) {
      std::size_t held = gates_[call]->heldCount();
      waiting += held;
      state += callName(call) + "=" + std::to_string(held) + " ";
    }
    bool pickerOpen = pickerWaiting_ && desktop_->picker()->isActive();
    if (pickerOpen) ++waiting;
    auto endings = events_->endings();
    waiting += endings.size();
    for (auto& [op, e] : endings)
      state += "#" + std::to_string(op) + (e.failed ? "failed:" + e.error : "ok") + " ";
    auto streams = desktop_->streams();
    auto sessions = desktop_->captureSessions();
    std::string engine = onStrand(actor_, [&](CaptureActor& a) {
      std::string s = "holdback=" + std::to_string(a.resumeAfterStop.size()) +
                      (a.stopInProgress ? " stopping" : "") + (a.isCapturing ? " capturing" : "") +
                      (a.isStreaming ? " streaming" : "") + (a.contentFilter ? " filter" : "");
      auto stream = std::find(streams.begin(), streams.end(), a.stream);
      s += " stream=" + std::to_string(stream - streams.begin());
      auto session = std::find(sessions.begin(), sessions.end(), a.captureSession);
      s += " session=" + std::to_string(session - sessions.begin());
      waiting += a.resumeAfterStop.size();
      return s;
    });
    if (waiting != issued_) return std::nullopt;
    state += engine + " running=";
    for (auto& s : streams) state += s->isRunning() ? "1" : "0";
    state += "/";
    for (auto& s : sessions) state += s->isRunning() ? "1" : "0";
    state += pickerOpen ? " picker" : "";
    state += " issued=" + std::to_string(issued_) + "\n";
    for (auto& line : log_.entries())
      if (!isSampleLine(line)) state += line + "\n";
    return state;
  }

  const std::vector<Request> requests_;
  std::shared_ptr<sim::SimulatedDesktop> desktop_;
  std::shared_ptr<ScreenCaptureManager> manager_;
  std::shared_ptr<CaptureActor> actor_;
  std::map<sim::Call, std::shared_ptr<sim::Gate>> gates_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  rt::CapturedLog log_;
  std::size_t issued_ = 0;
  std::size_t pushed_ = 0;
  bool pickerWaiting_ = false;
  sc::ContentFilterRef picked_;  // what the user picks in the picker
};

using Scenario = std::vector<Request>;
std::size_t totalOrders = 0;

// Every pair of requests, then a few triples of the requests that own or end a capture.
std::vector<Scenario> scenarios() {
  const std::vector<Request> all = {
    Request::start,
    Request::stop,
#if !SCM_BASIC_BUILD
    Request::audioOnlyStart,
    Request::quality,
#endif
    Request::source,
    Request::picker
  };
  std::vector<Scenario> pairs;
  for (Request first : all)
    for (Request second : all)
      // Two picker requests at once: the second replaces the first's pending completion.
      if (!(first == Request::picker && second == Request::picker))
        pairs.push_back({first, second});
  pairs.push_back({Request::start, Request::start, Request::stop});
  pairs.push_back({Request::start, Request::stop, Request::start});
  pairs.push_back({Request::source, Request::start, Request::stop});
#if !SCM_BASIC_BUILD
  pairs.push_back({Request::quality, Request::start, Request::stop});
#endif
  return pairs;
}

std::string scenarioName(const ::testing::TestParamInfo<Scenario>& info) {
  std::string name;
  for (Request r : info.param) name += (name.empty() ? "" : "_then_") + std::string(nameOf(r));
  return name;
}

class ExplorerTest : public ::testing::TestWithParam<Scenario> {
 protected:
  // The stop's one-second wait costs a millisecond.
  tasks::ScopedTimeScale scale_{0.001};
};

TEST_P(ExplorerTest, EveryOrderEndsSound) {
  ChoiceTree tree;
  std::size_t failures = 0;
  do {
    ScenarioRun run(GetParam());
    ASSERT_TRUE(run.setUp()) << "the capture to begin from did not start";
    run.issueNext();
    std::vector<std::string> steps;
    bool hung = false;
    for (;;) {
      auto state = run.settle();
      if (!state) {
        hung = true;
        break;
      }
      if (run.finished()) break;
      tree.reach(*state);
      run.pushSamples();
      auto options = run.options();
      if (options.empty()) {
        hung = true;
        break;
      }
      const auto& option = options[tree.choose(options.size())];
      steps.push_back(run.describe(option));
      run.take(option);
    }
    std::vector<std::string> problems =
        hung ? std::vector<std::string>{"the requests stopped moving"} : run.check();
    std::string last = run.settle().value_or("(still moving)");
    if (!problems.empty() && ++failures <= 3) {
      std::string trail;
      for (auto& s : steps) trail += "\n  " + s;
      for (auto& p : problems) ADD_FAILURE() << p << "\nafter:" << trail << "\nat:\n" << last;
    }
  } while (tree.next());
  EXPECT_EQ(failures, 0u) << "orders with a fault";
  EXPECT_EQ(tree.divergences(), 0u) << "replays that went another way than their first run";
  totalOrders += tree.runs();
  std::printf("explored %zu orders (%zu cut short as equivalent to an earlier one)\n", tree.runs(),
              tree.prunedRuns());
}

// Prints the orders of every scenario this process ran (each scenario is a test of its own,
// and ctest runs each in a process of its own).
class Totals : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("explored %zu orders in all, in this process\n", totalOrders);
  }
};
[[maybe_unused]] ::testing::Environment* const totals =
    ::testing::AddGlobalTestEnvironment(new Totals);

INSTANTIATE_TEST_SUITE_P(Pairs, ExplorerTest, ::testing::ValuesIn(scenarios()), scenarioName);

}  // namespace
}  // namespace scm::test
