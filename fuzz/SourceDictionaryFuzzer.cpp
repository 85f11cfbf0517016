// Fuzz target: the host's source dictionary, handed to setCaptureSource:completion: through
// the object runtime on the simulated desktop, with values of every runtime type (nested,
// huge and empty) beside or instead of "type" and "id", and sometimes a failing content fetch.
// Built once per build (fuzz_source_dictionary, fuzz_source_dictionary_basic). Checks: the
// completion is called exactly once, on the main queue, with exactly the answer the rules give
// for that dictionary on the typical world; no block inside the dictionary is ever called.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/platform/runtime/ClassRegistry.h"
#include "fuzz/support/Host.h"
#if SCM_BASIC_BUILD
#include "CaptureModule/basic/BasicSourceResolution.h"
#else
#include "CaptureModule/sources/Resolution.h"
#endif

namespace {

using namespace scm;
using fuzz::check;

struct Expected {
  bool valid = false;                    // the dictionary names a string type and id
  rt::ErrorRef fetchError;               // the content fetch fails with this
  std::optional<std::string> rejection;  // the resolution's message, when it fails
};

Expected expectedFor(const rt::Value& argument, rt::ErrorRef fetchError) {
  Expected expected;
  const rt::Dictionary* source = argument.dictionary();
  const std::string* type = nullptr;
  const std::string* id = nullptr;
  if (source) {
    if (auto it = source->find("type"); it != source->end()) type = it->second.string();
    if (auto it = source->find("id"); it != source->end()) id = it->second.string();
  }
  expected.valid = type && id;
  if (!expected.valid) return expected;
  expected.fetchError = std::move(fetchError);
#if SCM_BASIC_BUILD
  auto resolution = basic::resolveSource(fuzz::typicalContent(), *type, *id);
  if (auto* rejected = std::get_if<basic::RejectedSource>(&resolution))
    expected.rejection = rejected->message;
#else
  auto resolution = sources::resolveSource(fuzz::typicalContent(), *type, *id, {});
  if (auto* rejected = std::get_if<sources::RejectedSource>(&resolution))
    expected.rejection = rejected->message;
#endif
  return expected;
}

void checkAnswer(const Expected& expected, const rt::ErrorRef& error) {
  if (!expected.valid) {
    check(error && error->domain() == "CaptureManager" && error->code() == -1 &&
              error->localizedDescription() == "Invalid source: missing type or id" &&
              error->userInfo().size() == 1,
          "a dictionary without string type and id is refused with CaptureManager -1");
    check(fuzz::Log::shared().contains("❌ Invalid source dictionary - missing type or id"),
          "the refusal is logged");
    return;
  }
#if !SCM_BASIC_BUILD
  // The full build answers within its time limit; under heavy load that answer may win.
  if (error && error->domain() == "CaptureManager" && error->code() == -2) {
    check(error->localizedDescription() == "Operation timeout", "the time-out's message");
    return;
  }
#endif
  if (expected.fetchError) {
#if SCM_BASIC_BUILD
    check(error == expected.fetchError, "the fetch error is passed on as the same object");
#else
    check(error && error->domain() == "CaptureManager" && error->code() == -1 &&
              error->localizedDescription() == expected.fetchError->localizedDescription(),
          "a platform error is re-made as CaptureManager -1 with its message");
#endif
    return;
  }
  if (expected.rejection) {
    check(error && engine::RecordingError::is(error) && error->domain() == "RecordingDomain" &&
              error->code() == 0 && error->localizedDescription() == *expected.rejection,
          "a failed resolution answers its RecordingError", *expected.rejection);
    return;
  }
  check(!error, "a resolved source answers no error", error ? error->description() : "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Log::shared();
  fuzz::typicalContent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One desktop for every input, never destroyed: the last input's tasks may outlive exit.
  static tasks::Immortal<std::shared_ptr<sim::SimulatedDesktop>> installed(fuzz::installDesktop());
  const std::shared_ptr<sim::SimulatedDesktop>& desktop = installed.value;
  FuzzedDataProvider input(data, size);
  fuzz::Log::shared().clear();
  desktop->clearFailures();

  fuzz::Blocks blocks;
  fuzz::ValueMaker values(input, blocks, desktop);

  rt::ErrorRef fetchError;
  if (input.ConsumeIntegralInRange(0, 7) == 0) {
    fetchError = values.error();
    desktop->failNext(sim::Call::shareableContent, fetchError);
  }

  // Mostly a dictionary with the two entries (of any type), and anything else beside them.
  rt::Value argument;
  if (input.ConsumeIntegralInRange(0, 9) == 0) {
    argument = values.any();
  } else {
    rt::Dictionary source = values.dictionary(1);
    for (const char* key : {"type", "id"}) {
      if (input.ConsumeIntegralInRange(0, 4) == 0) continue;
      source.insert_or_assign(
          key, input.ConsumeBool() ? rt::Value(std::string(values.sourceWord())) : values.any(2));
    }
    argument = rt::Value(std::move(source));
  }
  const Expected expected = expectedFor(argument, fetchError);

  rt::ObjectRef manager = rt::createInstance("CCaptureManager");
  check(manager != nullptr, "CCaptureManager is registered");
  auto answer = std::make_shared<std::optional<rt::ErrorRef>>();
  rt::Block completion =
      blocks.make("setCaptureSource:completion:", fuzz::Blocks::Calls::exactlyOnce,
                  fuzz::Blocks::Thread::main, [answer](const std::vector<rt::Value>& arguments) {
                    check(arguments.size() == 1, "the completion takes one argument");
                    check(arguments[0].isNil() || arguments[0].object<rt::Error>(),
                          "the completion gets nil or an NSError");
                    *answer = arguments[0].object<rt::Error>();
                  });
  rt::invoke(*manager, "setCaptureSource:completion:", {argument, completion});
  // The host may let go of the manager at once; the request still answers.
  if (input.ConsumeBool()) manager.reset();
  blocks.waitForAll();
  check(answer->has_value(), "the answer was recorded");
  checkAnswer(expected, **answer);
  return 0;
}
