#pragma once
// What the manager fuzz targets share: a simulated desktop installed as the platform, with no
// latency and a log that the target reads; values of every runtime type made from the input;
// and blocks that record how often, where and with what they were called.
//
// Thread-safety: the desktop and the block records may be used from any thread; a
// ValueMaker belongs to the target's own thread.

#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/media/SampleBuffer.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/runtime/Value.h"
#include "CaptureModule/platform/sim/SimulatedDesktop.h"
#include "CaptureModule/platform/tasks/Clock.h"
#include "CaptureModule/platform/tasks/Immortal.h"
#include "fuzz/support/Check.h"

namespace scm::fuzz {

// The log, collected for the current input.
class Log {
 public:
  // Never destroyed: tasks of the last input may still log while the process exits.
  static Log& shared() {
    static Log& log = []() -> Log& {
      static tasks::Immortal<Log> instance;
      rt::setLogSink([](std::string_view entry) { instance.value.add(entry); });
      return instance.value;
    }();
    return log;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }
  bool contains(std::string_view line) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
      if (entry == line) return true;
    return false;
  }
  // The input's log, to stderr, for the report of a failed check.
  void print() const {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "log of this input (%zu lines):\n", entries_.size());
    for (const auto& entry : entries_) std::fprintf(stderr, "  %s\n", entry.c_str());
  }
  std::size_t countStartingWith(std::string_view prefix) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& entry : entries_) n += entry.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  void add(std::string_view entry) {
    std::lock_guard lock(mutex_);
    // Huge values make huge lines; the targets only look at the start of each.
    entries_.emplace_back(entry.substr(0, 512));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A fresh simulated desktop with its typical world, installed as the platform, every call
// answered at once.
inline std::shared_ptr<sim::SimulatedDesktop> installDesktop() {
  auto desktop = sim::SimulatedDesktop::create();
  desktop->populateDefaultWorld();
  for (sim::Call call :
       {sim::Call::shareableContent, sim::Call::addStreamOutput, sim::Call::addScreenOutput,
        sim::Call::addAudioOutput, sim::Call::streamStart, sim::Call::streamStop,
        sim::Call::microphoneRequest, sim::Call::deviceInput, sim::Call::sessionAddInput,
        sim::Call::sessionAddOutput, sim::Call::dialog})
    desktop->setLatency(call, std::chrono::nanoseconds(0));
  platform::install(desktop->services());
  return desktop;
}

// Waits for `condition` with a bound that only a hang reaches.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::mutex m;
  std::condition_variable never;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::unique_lock lock(m);
    never.wait_for(lock, std::chrono::microseconds(100));
  }
  return true;
}

// The snapshot of the typical world as the engine fetches it (desktop windows excluded,
// on-screen windows only), asked once per process from a desktop of its own.
inline const sc::ShareableContent& typicalContent() {
  static const sc::ShareableContentRef content = [] {
    auto desktop = sim::SimulatedDesktop::create();
    desktop->populateDefaultWorld();
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<sc::ShareableContentRef> result;
    desktop->services()->screenCapture->getShareableContent(
        true, true, [&](sc::ShareableContentRef snapshot, rt::ErrorRef) {
          std::lock_guard lock(mutex);
          result = snapshot;
          answered.notify_all();
        });
    std::unique_lock lock(mutex);
    check(answered.wait_for(lock, std::chrono::seconds(30), [&] { return result.has_value(); }) &&
              *result,
          "the desktop answers a content request");
    return *result;
  }();
  return *content;
}

// Blocks handed to the manager, with what is expected of their calls.
class Blocks {
 public:
  enum class Calls { exactlyOnce, atMostOnce, never, any };
  enum class Thread { main, notMain, either };
  using Checker = std::function<void(const std::vector<rt::Value>&)>;

  rt::Block make(std::string label, Calls calls, Thread thread, Checker checker = {}) {
    auto record = std::make_shared<Record>();
    record->label = std::move(label);
    record->calls = calls;
    record->thread = thread;
    record->checker = std::move(checker);
    {
      std::lock_guard lock(state_->mutex);
      state_->records.push_back(record);
    }
    // The block holds the records weakly: a block kept in a value that a completion hands
    // back (an error's user information) must not keep them alive in a cycle.
    return [weak = std::weak_ptr<State>(state_), record](const std::vector<rt::Value>& arguments) {
      if (record->calls == Calls::never) fail("a block that must not be called was", record->label);
      std::shared_ptr<State> state = weak.lock();
      if (!state) return;  // a data callback of a stream that outlived its input
      const bool onMain = dispatch::isMainThread();
      if (record->thread == Thread::main && !onMain)
        fail("a completion ran off the main queue", record->label);
      if (record->thread == Thread::notMain && onMain)
        fail("a data callback ran on the main queue", record->label);
      {
        std::lock_guard lock(state->mutex);
        const int count = ++record->count;
        if (count > 1 && record->calls != Calls::any) fail("a completion ran twice", record->label);
      }
      if (record->checker) record->checker(arguments);
      {
        std::lock_guard lock(state->mutex);
        ++record->finished;
      }
      state->changed.notify_all();
    };
  }

  // Waits until every exactly-once block has been called; fails with the first one that
  // never was.
  void waitForAll(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    std::unique_lock lock(state_->mutex);
    auto done = [&] {
      for (const auto& record : state_->records)
        if (record->calls == Calls::exactlyOnce && record->finished == 0) return false;
      return true;
    };
    if (state_->changed.wait_for(lock, bound, done)) return;
    Log::shared().print();
    for (const auto& record : state_->records)
      if (record->calls == Calls::exactlyOnce && record->finished == 0)
        fail("a completion was never called", record->label);
  }

  // Calls of blocks of the kind `calls` so far.
  int callCount(Calls calls) const {
    std::lock_guard lock(state_->mutex);
    int n = 0;
    for (const auto& record : state_->records)
      if (record->calls == calls) n += record->count;
    return n;
  }

 private:
  struct Record {
    std::string label;
    Calls calls = Calls::exactlyOnce;
    Thread thread = Thread::either;
    Checker checker;
    int count = 0;     // calls begun, under the state's mutex
    int finished = 0;  // calls whose checks have run, under the state's mutex
  };
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::shared_ptr<Record>> records;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Values of every runtime type from the input: nil, null, numbers at their limits, strings
// of any bytes, byte data, nested arrays and dictionaries, platform objects and blocks (which
// must never be called), some of them empty and some huge.
class ValueMaker {
 public:
  ValueMaker(FuzzedDataProvider& input, Blocks& blocks,
             std::shared_ptr<sim::SimulatedDesktop> desktop)
      : input_(input), blocks_(blocks), desktop_(std::move(desktop)) {}

  rt::Value any(int depth = 0) {
    switch (input_.ConsumeIntegralInRange(0, depth < 4 ? 14 : 10)) {
      case 0:
        return rt::Value();
      case 1:
        return rt::Value(rt::Null{});
      case 2:
        return rt::Value(input_.ConsumeBool());
      case 3:
        return rt::Value(static_cast<long long>(integer()));
      case 4:
        return rt::Value(static_cast<unsigned long long>(input_.ConsumeIntegral<std::uint64_t>()));
      case 5:
        return rt::Value(real());
      case 6:
        return rt::Value(string());
      case 7:
        return rt::Value(data());
      case 8:
        return rt::Value(object());
      case 9:
        return rt::Value(
            blocks_.make("a block inside a value", Blocks::Calls::never, Blocks::Thread::either));
      case 10:
        return rt::Value(std::string(sourceWord()));
      case 11:
        return rt::Value(array(depth + 1));
      default:
        return rt::Value(dictionary(depth + 1));
    }
  }

  std::int64_t integer() {
    static constexpr std::int64_t kEdges[] = {0,
                                              1,
                                              -1,
                                              10,
                                              9,
                                              100000,
                                              std::numeric_limits<std::int32_t>::max(),
                                              std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int64_t>::max(),
                                              std::numeric_limits<std::int64_t>::min()};
    return input_.ConsumeBool() ? input_.PickValueInArray(kEdges)
                                : input_.ConsumeIntegral<std::int64_t>();
  }

  double real() {
    static constexpr double kEdges[] = {0.0,
                                        -0.0,
                                        1.5,
                                        -1.0,
                                        1e300,
                                        -1e300,
                                        4294967296.0,
                                        2147483648.0,
                                        -2147483649.0,
                                        std::numeric_limits<double>::infinity(),
                                        -std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN(),
                                        std::numeric_limits<double>::denorm_min()};
    return input_.ConsumeBool() ? input_.PickValueInArray(kEdges)
                                : input_.ConsumeFloatingPoint<double>();
  }

  std::string string() {
    switch (input_.ConsumeIntegralInRange(0, 7)) {
      case 0:
        return {};
      case 1:
        return std::string(input_.ConsumeIntegralInRange<std::size_t>(1 << 10, 1 << 18),
                           input_.ConsumeIntegral<char>());  // huge
      case 2:
        return std::string(sourceWord()) + ":" + input_.ConsumeRandomLengthString(12);
      default:
        return input_.ConsumeRandomLengthString(40);
    }
  }

  rt::Data data() {
    switch (input_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return std::make_shared<const rt::Bytes>();
      case 1:
        return std::make_shared<const rt::Bytes>(
            input_.ConsumeIntegralInRange<std::size_t>(1 << 10, 1 << 20), std::uint8_t{1});
      default:
        return std::make_shared<const rt::Bytes>(input_.ConsumeBytes<std::uint8_t>(64));
    }
  }

  rt::ObjectRef object() {
    switch (input_.ConsumeIntegralInRange(0, 6)) {
      case 0:
        return std::make_shared<rt::Object>();
      case 1:
        return std::const_pointer_cast<rt::Error>(error());
      case 2:
        return desktop_->picker();
      case 3:
        return std::const_pointer_cast<sc::ContentFilter>(filter());
      case 4:
        return media::SampleBuffer::makeAudio(nullptr, 0, {}, media::kTimeInvalid,
                                              media::kTimeInvalid);
      case 5:
        return std::make_shared<media::PixelBuffer>(1, 1, media::kPixelFormat32BGRA, 4, nullptr);
      default: {
        const auto& displays = snapshotDisplays();
        return displays.empty() ? nullptr : std::const_pointer_cast<sc::Display>(displays[0]);
      }
    }
  }

  rt::ErrorRef error() {
    rt::Dictionary info;
    if (input_.ConsumeBool()) info.emplace(rt::kLocalizedDescriptionKey, any(3));
    if (input_.ConsumeBool()) info.emplace(input_.ConsumeRandomLengthString(8), any(3));
    return std::make_shared<rt::Error>(input_.ConsumeRandomLengthString(16), integer(),
                                       std::move(info));
  }

  // A filter of the typical world's content (so that picks can match), or of nothing.
  sc::ContentFilterRef filter() {
    const auto& displays = snapshotDisplays();
    const std::uint32_t id = input_.ConsumeIntegralInRange<std::uint32_t>(0, 8);
    if (input_.ConsumeBool() || displays.empty()) {
      auto window = std::make_shared<sc::Window>(id, sys::Rect{0, 0, 100, 100}, "w", nullptr);
      return sc::ContentFilter::desktopIndependentWindow(window);
    }
    return sc::ContentFilter::displayExcludingWindows(
        displays[input_.ConsumeIntegralInRange<std::size_t>(0, displays.size() - 1)], {});
  }

  rt::Array array(int depth) {
    rt::Array out;
    if (input_.ConsumeIntegralInRange(0, 15) == 0) {
      out.resize(input_.ConsumeIntegralInRange<std::size_t>(1000, 20000));  // huge, all nil
      return out;
    }
    const int n = input_.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < n; ++i) out.push_back(any(depth));
    return out;
  }

  rt::Dictionary dictionary(int depth) {
    rt::Dictionary out;
    const int n = input_.ConsumeIntegralInRange(0, 5);
    for (int i = 0; i < n; ++i) {
      std::string key =
          input_.ConsumeBool() ? std::string(keyWord()) : input_.ConsumeRandomLengthString(12);
      out.insert_or_assign(std::move(key), any(depth));
    }
    return out;
  }

  std::string_view sourceWord() {
    static constexpr std::string_view kWords[] = {"display",
                                                  "window",
                                                  "application",
                                                  "screen",
                                                  "1",
                                                  "2",
                                                  "0",
                                                  "display:1",
                                                  "screen:2",
                                                  "1:0",
                                                  " 1",
                                                  "com.apple.Safari",
                                                  "com.tinyspeck.slackmacgap",
                                                  "-0",
                                                  "+2",
                                                  "4294967296"};
    return input_.PickValueInArray(kWords);
  }
  std::string_view keyWord() {
    static constexpr std::string_view kKeys[] = {"type", "id", "name", ""};
    return input_.PickValueInArray(kKeys);
  }

 private:
  const std::vector<sc::DisplayRef>& snapshotDisplays() { return typicalContent().displays; }

  FuzzedDataProvider& input_;
  Blocks& blocks_;
  std::shared_ptr<sim::SimulatedDesktop> desktop_;
};

}  // namespace scm::fuzz
