// Fuzz target: dynamic invocation of every selector of CCaptureManager, as the object runtime
// lists them, with arbitrary argument values, on the simulated desktop; built once per build
// (fuzz_selectors, fuzz_selectors_basic). An input is a short script: the desktop's switches
// (permissions, microphone, one failing platform call), then a few steps, each a selector
// invoked with typed or arbitrary arguments (sometimes too many or too few), an answer of the
// system picker, a wait for the answers so far, or the host letting go of the manager.
//
// Checks, for every input:
// - a call with the wrong number of arguments is refused with NSInvalidArgumentException, and
//   a call with the right number never throws;
// - every completion is called exactly once (the picker's at most once), on the main queue,
//   with arguments of its declared shape; data callbacks never run on the main queue; a block
//   nested in a value is never called;
// - the state queries answer their types;
// - at the end, after a stop (or once the manager is gone), nothing captures: no simulated
//   stream produces and no microphone session runs, isCapturing is false, and no sample
//   reaches a data callback after the stop's completion.

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureModule/platform/runtime/ClassRegistry.h"
#include "fuzz/support/Host.h"

namespace {

using namespace scm;
using fuzz::Blocks;
using fuzz::check;
using fuzz::fail;

constexpr std::size_t kMaxSteps = 8;

// FUZZ_TRACE=1 prints each step and answer (for reading a crash input).
bool tracing() {
  static const bool enabled = std::getenv("FUZZ_TRACE") != nullptr;
  return enabled;
}
void trace(const std::string& step) {
  if (!tracing()) return;
  static const auto start = std::chrono::steady_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  std::fprintf(stderr, "step at %lld us: %s\n", static_cast<long long>(us.count()), step.c_str());
}

bool isBlockType(std::string_view type) { return type.find("(^)") != std::string_view::npos; }

bool isNilOrError(const rt::Value& v) { return v.isNil() || v.object<rt::Error>(); }

// A source dictionary as the catalogue and the picker answer it: string "type" and "id".
bool isSourceDictionary(const rt::Value& v) {
  const rt::Dictionary* d = v.dictionary();
  if (!d) return false;
  auto type = d->find("type");
  auto id = d->find("id");
  return type != d->end() && type->second.string() && id != d->end() && id->second.string();
}

// Checks the arguments a block of the declared type is called with.
Blocks::Checker shapeOf(std::string type, std::string label) {
  return [type = std::move(type), label = std::move(label)](const std::vector<rt::Value>& args) {
    if (tracing()) {
      std::string text = label + " answered:";
      for (const rt::Value& v : args) text += " " + v.description().substr(0, 200);
      trace(text);
    }
    auto expect = [&](bool holds) {
      if (!holds) fail("a block was called with arguments of the wrong shape", label);
    };
    if (type == "void (^)(NSError *)") {
      expect(args.size() == 1 && isNilOrError(args[0]));
    } else if (type == "void (^)(NSError *, NSArray<NSDictionary *> *)") {
      expect(args.size() == 2 && isNilOrError(args[0]));
      const rt::Array* list = args[1].array();
      expect(args[0].isNil() ? list != nullptr : args[1].isNil());
      if (list)
        for (const rt::Value& entry : *list) expect(isSourceDictionary(entry));
    } else if (type == "void (^)(NSError *, NSDictionary *)") {
      expect(args.size() == 2 && isNilOrError(args[0]));
      expect(args[0].isNil() || args[1].isNil());
      if (!args[1].isNil())
        expect(isSourceDictionary(args[1]) && args[1].dictionary()->size() == 2);
    } else if (type == "void (^)(NSString *)") {
      expect(args.size() == 1 && args[0].string());
    } else if (type == "void (^)(BOOL, NSString *)") {
      expect(args.size() == 2 && args[0].is<bool>() && args[1].string());
    } else if (type == "void (^)(CMSampleBufferRef)") {
      expect(args.size() == 1 && args[0].object<media::SampleBuffer>());
    } else if (type == "void (^)(NSDictionary *)") {
      expect(args.size() == 1 && args[0].dictionary());
    }
  };
}

// What is expected of a block passed as a selector's argument.
Blocks::Calls callsFor(std::string_view selector) {
  if (selector.rfind("set", 0) == 0 && selector.find("Callback:") != std::string_view::npos)
    return Blocks::Calls::any;  // a data callback
  if (selector == "selectSourceWithPickerWithCompletion:") return Blocks::Calls::atMostOnce;
  return Blocks::Calls::exactlyOnce;
}

class Script {
 public:
  Script(FuzzedDataProvider& input, std::shared_ptr<sim::SimulatedDesktop> desktop)
      : input_(input), desktop_(std::move(desktop)), values_(input, blocks_, desktop_) {}

  void run() {
    trace("start");
    configureDesktop();
    manager_ = rt::createInstance("CCaptureManager");
    check(manager_ != nullptr, "CCaptureManager is registered");
    const rt::ClassDescription* description = rt::ClassRegistry::shared().find("CCaptureManager");
    check(description && !description->selectors.empty(), "the class lists its selectors");
    selectors_ = description->selectors;

    for (std::size_t step = 0; step < kMaxSteps && input_.remaining_bytes() > 0; ++step) {
      switch (input_.ConsumeIntegralInRange(0, 15)) {
        case 0:
          trace("a picker answer");
          pickerAnswer();
          break;
        case 1:
          trace("wait for the answers");
          blocks_.waitForAll();
          break;
        case 2:
          trace("release the manager");
          manager_.reset();
          break;
        default:
          invokeSome();
          break;
      }
      if (!manager_) break;
    }
    finish();
  }

 private:
  void configureDesktop() {
    desktop_->setScreenCapturePermission(input_.ConsumeIntegralInRange(0, 7) != 0);
    desktop_->setMicrophoneAuthorization(input_.ConsumeIntegralInRange(0, 7) == 0
                                             ? input_.ConsumeIntegral<std::int64_t>()
                                             : 3 - input_.ConsumeIntegralInRange(0, 3));
    desktop_->setMicrophonePromptAnswer(input_.ConsumeBool());
    desktop_->setMicrophonePresent(input_.ConsumeIntegralInRange(0, 7) != 0);
    if (input_.ConsumeIntegralInRange(0, 3) == 0) {
      static constexpr sim::Call kCalls[] = {
          sim::Call::shareableContent, sim::Call::addStreamOutput, sim::Call::addScreenOutput,
          sim::Call::addAudioOutput,   sim::Call::streamStart,     sim::Call::streamStop,
          sim::Call::deviceInput,      sim::Call::sessionAddInput, sim::Call::sessionAddOutput};
      const sim::Call call = input_.PickValueInArray(kCalls);
      trace("the platform call " + std::to_string(static_cast<int>(call)) + " fails once");
      desktop_->failNext(call, values_.error());
    }
  }

  // `refused`: the call has the wrong number of arguments, so its blocks are never called.
  rt::Value argumentFor(const std::string& selector, const std::string& type, bool refused) {
    if (isBlockType(type)) {
      switch (input_.ConsumeIntegralInRange(0, 15)) {
        case 0:  // the host must not pass nil; the module survives it
          untracked_ = untracked_ || !refused;
          return rt::Value();
        case 1: {
          untracked_ = untracked_ || !refused;
          // Anything but a block: a block here is the request's own completion.
          rt::Value other = values_.any();
          return other.block() ? rt::Value(rt::Null{}) : other;
        }
        default: {
          const Blocks::Calls calls = refused ? Blocks::Calls::never : callsFor(selector);
          return rt::Value(blocks_.make(
              selector, calls,
              calls == Blocks::Calls::any ? Blocks::Thread::notMain : Blocks::Thread::main,
              shapeOf(type, selector)));
        }
      }
    }
    if (input_.ConsumeIntegralInRange(0, 3) == 0) return values_.any();
    if (type == "NSDictionary") {
      rt::Dictionary source = values_.dictionary(2);
      source.insert_or_assign("type", std::string(values_.sourceWord()));
      source.insert_or_assign("id", std::string(values_.sourceWord()));
      return rt::Value(std::move(source));
    }
    if (type == "NSString") return rt::Value(std::string(values_.sourceWord()));
    if (type == "int") {
      return input_.ConsumeBool() ? rt::Value(static_cast<long long>(values_.integer()))
                                  : rt::Value(values_.real());
    }
    if (type == "SCContentSharingPicker") return rt::Value(desktop_->picker());
    if (type == "SCContentFilter") return rt::Value(values_.filter());
    if (type == "NSError") return rt::Value(values_.error());
    return values_.any();
  }

  void invokeSome() {
    const rt::Selector& selector =
        selectors_[input_.ConsumeIntegralInRange<std::size_t>(0, selectors_.size() - 1)];
    const bool wrongCount = input_.ConsumeIntegralInRange(0, 15) == 0;
    std::vector<rt::Value> arguments;
    for (const std::string& type : selector.argumentTypes)
      arguments.push_back(argumentFor(selector.name, type, wrongCount));
    if (wrongCount) {
      if (arguments.empty() || input_.ConsumeBool())
        arguments.push_back(values_.any());
      else
        arguments.pop_back();
    }
    trace(selector.name + (wrongCount ? " (wrong count)" : ""));
    rt::Value result;
    try {
      result = rt::invoke(*manager_, selector.name, arguments);
    } catch (const rt::Failure& failure) {
      check(wrongCount && failure.error()->domain() == "NSInvalidArgumentException",
            "only a wrong argument count is refused", selector.name);
      return;
    }
    check(!wrongCount, "a wrong argument count is refused", selector.name);
    if (selector.resultType == "BOOL") check(result.is<bool>(), "a BOOL answer", selector.name);
    if (selector.resultType == "NSString")
      check(result.isNil() || result.string(), "an NSString answer or nil", selector.name);
    if (selector.resultType == "void") check(result.isNil(), "no answer", selector.name);
    if (selector.resultType == "instancetype")
      check(result.get<rt::ObjectRef>() && result.get<rt::ObjectRef>()->get() == manager_.get(),
            "init answers the object itself");
  }

  void pickerAnswer() {
    switch (input_.ConsumeIntegralInRange(0, 2)) {
      case 0:
        desktop_->pickerPick(values_.filter());
        break;
      case 1:
        desktop_->pickerCancel();
        break;
      default:
        desktop_->pickerFailStart(values_.error());
        break;
    }
  }

  bool nothingCaptures() const {
    for (const auto& stream : desktop_->streams())
      if (stream->isRunning()) return false;
    for (const auto& session : desktop_->captureSessions())
      if (session->isRunning()) return false;
    return true;
  }

  std::string whatCaptures() const {
    std::string left;
    for (const auto& stream : desktop_->streams())
      if (stream->isRunning()) left += "a running stream; ";
    for (const auto& session : desktop_->captureSessions())
      if (session->isRunning()) left += "a running microphone session; ";
    return left;
  }

  // Stops the capture and waits for the answer; the data callbacks' calls when it came.
  int stopOnce() {
    auto stopped = std::make_shared<std::atomic<int>>(-1);
    rt::Block completion =
        blocks_.make("the final stop", Blocks::Calls::exactlyOnce, Blocks::Thread::main,
                     [stopped, this](const std::vector<rt::Value>& args) {
                       // Without a stream the stop fails ("Stream not initialized"); either way
                       // nothing may capture afterwards.
                       check(args.size() == 1 && isNilOrError(args[0]), "the final stop answers");
                       stopped->store(blocks_.callCount(Blocks::Calls::any));
                     });
    rt::invoke(*manager_, "stopCaptureWithCompletion:", {rt::Value(completion)});
    blocks_.waitForAll();
    return stopped->load();
  }

  [[noreturn]] void failCapturing(const char* what) const {
    fuzz::Log::shared().print();
    fail(what, whatCaptures());
  }

  void finish() {
    trace("finish");
    blocks_.waitForAll();
    desktop_->clearFailures();
    // An answer still pending in the picker is not awaited: the picker's completion is
    // answered at most once, and a dismissed picker never answers.
    if (!manager_) {
      // A released manager's engine goes once its last task ends, and its stream and
      // session with it.
      if (!fuzz::eventually([this] { return nothingCaptures(); }))
        failCapturing("something still captures after the manager was released");
      return;
    }
    int samplesAtStop = stopOnce();
    // A request without a completion block cannot be awaited: it may still start a capture
    // after this stop, which is the host's own doing; such an input checks the rest only.
    if (untracked_) return;
    if (!nothingCaptures()) failCapturing("something still captures after the final stop");
    const rt::Value capturing = rt::invoke(*manager_, "isCapturing");
    check(capturing.get<bool>() && !*capturing.get<bool>(), "isCapturing is false after a stop");
    check(blocks_.callCount(Blocks::Calls::any) == samplesAtStop,
          "no sample reaches the host after the stop's completion");
  }

  FuzzedDataProvider& input_;
  std::shared_ptr<sim::SimulatedDesktop> desktop_;
  Blocks blocks_;
  fuzz::ValueMaker values_;
  rt::ObjectRef manager_;
  std::vector<rt::Selector> selectors_;
  bool untracked_ = false;  // a request went without a completion block
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Log::shared();
  fuzz::typicalContent();
  // The one-second stop wait costs a millisecond; the source request's time limit 5 ms, and
  // its time-out answer is as good as any other.
  tasks::Clock::setTimeScale(0.0001);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  fuzz::Log::shared().clear();
  // A fresh desktop per input: streams, sessions, the picker's observers and the failures of
  // one input never reach the next.
  std::shared_ptr<sim::SimulatedDesktop> desktop = fuzz::installDesktop();
  Script(input, desktop).run();
  platform::install(nullptr);
  return 0;
}
