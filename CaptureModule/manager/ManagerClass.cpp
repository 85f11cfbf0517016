// The object-runtime class CCaptureManager: its selectors in declaration order with the types
// the host sees, and the adapters between runtime values and the typed methods.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/runtime/ClassRegistry.h"

namespace scm::manager {
namespace {

using rt::Value;
using Arguments = std::vector<Value>;

// Type strings the host sees for the two block shapes that several selectors share. The adapters
// below never read them: they look at the kind of value that actually arrives.
constexpr const char* kErrorBlock = "void (^)(NSError *)";
constexpr const char* kSampleBlock = "void (^)(CMSampleBufferRef)";

// The cast is unchecked. It holds because this class's create function yields a
// ScreenCaptureManager, so each selector in the table must run only on such an object.
ScreenCaptureManager& manager(rt::Object& object) {
  return static_cast<ScreenCaptureManager&>(object);
}

// A block argument, or an empty function when the host passed something else (never called).
rt::Block blockAt(const Arguments& arguments, std::size_t index) {
  // The index must lie within the arguments passed, because operator[] does no range check;
  // callers rely on the host supplying as many values as the selector declares.
  const rt::Block* block = arguments[index].block();
  return block ? *block : rt::Block{};
}

// An empty block must give an empty completion, not a closure around nothing: completionRequest
// tests the completion before calling it, and a wrapper would pass that test and then call the
// empty block. On success the error is null and is still handed over as the block's single
// argument.
ScreenCaptureManager::Completion errorCompletion(rt::Block block) {
  if (!block) return {};
  return [block](rt::ErrorRef error) { block({Value(std::move(error))}); };
}

// Returns an empty callback for an empty block, which the manager's setters test for and ignore.
// Otherwise the closure holds its own copy of the block, so the block lives as long as the
// callback that the engine keeps.
ScreenCaptureManager::SampleBlock sampleBlock(rt::Block block) {
  if (!block) return {};
  return [block](const media::SampleBufferRef& sample) { block({Value(sample)}); };
}

// Host integers arrive as any number value; a C int argument keeps the low 32 bits.
// Used by the quality selectors, which only the full build has.
[[maybe_unused]] std::int32_t intAt(const Arguments& arguments, std::size_t index) {
  const auto& storage = arguments[index].storage();
  // Wraps instead of saturating: 4294967301 (2^32 + 5) becomes 5, and 2147483648 becomes
  // -2147483648.
  if (auto* i = std::get_if<std::int64_t>(&storage)) return static_cast<std::int32_t>(*i);
  if (auto* u = std::get_if<std::uint64_t>(&storage)) return static_cast<std::int32_t>(*u);
  if (auto* d = std::get_if<double>(&storage)) {
    // Converting a real outside the int range is undefined: such values saturate, NaN is 0.
    if (std::isnan(*d)) return 0;
    // Both limits are exact as doubles, so the comparisons lose nothing: 3e9 gives 2147483647 and
    // -3e9 gives -2147483648.
    if (*d >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (*d <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    // In range here, so the cast only drops the fraction, towards zero: 29.97 becomes 29 and -0.5
    // becomes 0.
    return static_cast<std::int32_t>(*d);
  }
  if (auto* b = std::get_if<bool>(&storage)) return *b ? 1 : 0;
  // Any other kind of value, such as a string, counts as 0 instead of failing the call.
  return 0;
}

rt::Selector selector(std::string name, std::vector<std::string> argumentTypes,
                      std::string resultType, rt::Implementation implementation) {
  return rt::Selector{std::move(name), std::move(argumentTypes), std::move(resultType),
                      std::move(implementation)};
}

// Builds the table that maps each selector name to an adapter. The adapters capture nothing and
// receive the object on each call, so one table serves all instances. An adapter unpacks its
// arguments, calls the typed method and returns a value; the void ones return an empty Value
// because the implementation signature needs a result.
std::vector<rt::Selector> selectors() {
  std::vector<rt::Selector> table;
  // Blocks the calling thread until the engine has answered, unless the caller is already on the
  // engine's strand.
  table.push_back(selector("isCapturing", {}, "BOOL", [](rt::Object& self, const Arguments&) {
    return Value(manager(self).isCapturing());
  }));
  // Waits for the engine as isCapturing does; when there is no message the host gets an empty
  // Value, not an empty string.
  table.push_back(selector("errorMessage", {}, "NSString", [](rt::Object& self, const Arguments&) {
    auto message = manager(self).errorMessage();
    return message ? Value(std::move(*message)) : Value();
  }));
  table.push_back(selector(
      "setCaptureSource:completion:", {"NSDictionary", kErrorBlock}, "void",
      [](rt::Object& self, const Arguments& args) {
        // An argument that is not a dictionary becomes an empty one, so the request and its
        // completion still reach the manager.
        const rt::Dictionary* source = args[0].dictionary();
        manager(self).setCaptureSource(source ? *source : rt::Dictionary{},
                                       errorCompletion(blockAt(args, 1)));
        return Value();
      }));
  table.push_back(selector("startCaptureWithCompletion:", {kErrorBlock}, "void",
                           [](rt::Object& self, const Arguments& args) {
                             manager(self).startCapture(errorCompletion(blockAt(args, 0)));
                             return Value();
                           }));
  table.push_back(selector("stopCaptureWithCompletion:", {kErrorBlock}, "void",
                           [](rt::Object& self, const Arguments& args) {
                             manager(self).stopCapture(errorCompletion(blockAt(args, 0)));
                             return Value();
                           }));
#if !SCM_BASIC_BUILD
  // The capture mode follows from the selector called, not from an argument; the manager sets it
  // and starts within one visit to the engine.
  table.push_back(selector("startAudioOnlyCapture:", {kErrorBlock}, "void",
                           [](rt::Object& self, const Arguments& args) {
                             manager(self).startAudioOnlyCapture(errorCompletion(blockAt(args, 0)));
                             return Value();
                           }));
  table.push_back(selector(
      "startAudioVideoCapture:", {kErrorBlock}, "void", [](rt::Object& self, const Arguments& args) {
        manager(self).startAudioVideoCapture(errorCompletion(blockAt(args, 0)));
        return Value();
      }));
#endif
  table.push_back(selector("testMethod", {}, "void", [](rt::Object& self, const Arguments&) {
    manager(self).testMethod();
    return Value();
  }));
  // Passing null does not remove a callback: the empty function makes the setter return early, and
  // the one set before stays.
  table.push_back(selector("setVideoBufferCallback:", {kSampleBlock}, "void",
                           [](rt::Object& self, const Arguments& args) {
                             manager(self).setVideoBufferCallback(sampleBlock(blockAt(args, 0)));
                             return Value();
                           }));
  table.push_back(selector("setAudioBufferCallback:", {kSampleBlock}, "void",
                           [](rt::Object& self, const Arguments& args) {
                             manager(self).setAudioBufferCallback(sampleBlock(blockAt(args, 0)));
                             return Value();
                           }));
  table.push_back(selector(
      "setWebRTCVideoCallback:", {"void (^)(NSDictionary *)"}, "void",
      [](rt::Object& self, const Arguments& args) {
        rt::Block block = blockAt(args, 0);
        // Stays empty without a host block, so the setter ignores the call. The closure must be
        // built only for a real block, since a wrapper would count as a callback.
        ScreenCaptureManager::DictionaryBlock callback;
        if (block)
          callback = [block](rt::Dictionary record) { block({Value(std::move(record))}); };
        manager(self).setWebRTCVideoCallback(std::move(callback));
        return Value();
      }));
  table.push_back(selector("setWebRTCAudioCallback:", {kSampleBlock}, "void",
                           [](rt::Object& self, const Arguments& args) {
                             manager(self).setWebRTCAudioCallback(sampleBlock(blockAt(args, 0)));
                             return Value();
                           }));
#if !SCM_BASIC_BUILD
  table.push_back(selector(
      "getAvailableSourcesWithCompletion:", {"void (^)(NSError *, NSArray<NSDictionary *> *)"},
      "void", [](rt::Object& self, const Arguments& args) {
        rt::Block block = blockAt(args, 0);
        ScreenCaptureManager::SourcesCompletion completion;
        if (block)
          completion = [block](rt::ErrorRef error, std::optional<rt::Array> sources) {
            // The block takes the error first and the list second. A missing list becomes an empty
            // Value, which keeps it distinct from a list with no entries.
            block({Value(std::move(error)), sources ? Value(std::move(*sources)) : Value()});
          };
        manager(self).getAvailableSources(std::move(completion));
        return Value();
      }));
#endif
  table.push_back(selector(
      "selectSourceWithPickerWithCompletion:", {"void (^)(NSError *, NSDictionary *)"}, "void",
      [](rt::Object& self, const Arguments& args) {
        rt::Block block = blockAt(args, 0);
        // Without a block the picker is still offered: the manager wraps even an empty completion
        // in a request, and answering that request then calls nothing.
        ScreenCaptureManager::PickerCompletion completion;
        if (block)
          completion = [block](rt::ErrorRef error, std::optional<rt::Dictionary> result) {
            // Both values can be empty together: a picker update without a filter ends with no
            // error and no result, so the host must not take a null error as proof of a source.
            block({Value(std::move(error)), result ? Value(std::move(*result)) : Value()});
          };
        manager(self).selectSourceWithPicker(std::move(completion));
        return Value();
      }));
  table.push_back(selector(
      "contentSharingPicker:didUpdateWithFilter:forStream:",
      {"SCContentSharingPicker", "SCContentFilter", "SCStream"}, "void",
      [](rt::Object& self, const Arguments& args) {
        auto picker = args[0].object<sc::ContentSharingPicker>();
        auto filter = args[1].object<sc::ContentFilter>();
        // The manager takes the picker by reference, so a call without one is dropped here and a
        // pending request stays unanswered. The filter may be null; the manager checks it itself.
        if (picker) manager(self).contentSharingPickerDidUpdate(*picker, filter,
                                                                args[2].object<sc::Stream>());
        return Value();
      }));
  table.push_back(selector("contentSharingPicker:didCancelForStream:",
                           {"SCContentSharingPicker", "SCStream"}, "void",
                           [](rt::Object& self, const Arguments& args) {
                             auto picker = args[0].object<sc::ContentSharingPicker>();
                             // Needed for the same reason as in the update callback: the picker is
                             // dereferenced to stop observing and deactivate it before the request
                             // is answered with an error.
                             if (picker)
                               manager(self).contentSharingPickerDidCancel(
                                   *picker, args[1].object<sc::Stream>());
                             return Value();
                           }));
  table.push_back(selector("contentSharingPickerStartDidFailWithError:", {"NSError"}, "void",
                           [](rt::Object& self, const Arguments& args) {
                             // No picker is passed, as this path leaves it active and observed. A
                             // null error is accepted: it is logged as nil and the pending request
                             // is answered with neither error nor result.
                             manager(self).contentSharingPickerStartDidFail(
                                 args[0].object<rt::Error>());
                             return Value();
                           }));
#if !SCM_BASIC_BUILD
  table.push_back(selector("debugDisplayInfo:", {"void (^)(NSString *)"}, "void",
                           [](rt::Object& self, const Arguments& args) {
                             rt::Block block = blockAt(args, 0);
                             ScreenCaptureManager::ReportCompletion completion;
                             if (block)
                               completion = [block](std::string report) {
                                 block({Value(std::move(report))});
                               };
                             manager(self).debugDisplayInfo(std::move(completion));
                             return Value();
                           }));
  table.push_back(selector(
      "validateSourceId:completion:", {"NSString", "void (^)(BOOL, NSString *)"}, "void",
      [](rt::Object& self, const Arguments& args) {
        // Null when the argument is not a string; the manager then validates an empty id, so the
        // completion is still passed on.
        const std::string* sourceId = args[0].string();
        rt::Block block = blockAt(args, 1);
        ScreenCaptureManager::ValidationCompletion completion;
        if (block)
          completion = [block](bool valid, std::string message) {
            block({Value(valid), Value(std::move(message))});
          };
        manager(self).validateSourceId(sourceId ? *sourceId : std::string(),
                                       std::move(completion));
        return Value();
      }));
  table.push_back(selector("setCaptureQuality:height:fps:", {"int", "int", "int"}, "void",
                           [](rt::Object& self, const Arguments& args) {
                             // Each number is narrowed to 32 bits before the manager widens it
                             // again for the engine. Nothing is reported back to the host.
                             manager(self).setCaptureQuality(intAt(args, 0), intAt(args, 1),
                                                             intAt(args, 2));
                             return Value();
                           }));
  // Takes the same arguments as setCaptureQuality but only logs them; the engine is not touched.
  table.push_back(selector("testSetQuality:height:fps:", {"int", "int", "int"}, "void",
                           [](rt::Object& self, const Arguments& args) {
                             manager(self).testSetQuality(intAt(args, 0), intAt(args, 1),
                                                          intAt(args, 2));
                             return Value();
                           }));
#endif
  // The object is initialised when it is created; init on it answers the object itself.
  table.push_back(selector("init", {}, "instancetype", [](rt::Object& self, const Arguments&) {
    // Needs an object already owned by a shared_ptr, which create ensures by using make_shared.
    return Value(self.shared_from_this());
  }));
  return table;
}

}  // namespace

// Fills in the class description and hands it to the shared registry. It runs while the module
// loads, through the constant below, so it must not depend on a manager or an engine existing yet.
void registerCaptureManagerClass() {
  rt::ClassDescription description;
  description.name = std::string(kManagerClassName);
  description.baseName = "NSObject";
  description.protocols = {"SCContentSharingPickerObserver"};
  description.selectors = selectors();
  // Each property has the name of a selector in the table, which supplies its value.
  description.properties = {rt::Property{"isCapturing", "BOOL", true, true},
                            rt::Property{"errorMessage", "NSString", true, true}};
  // Runs once per object the host creates, so the platform services are looked up at that moment
  // and not at registration.
  description.create = [] { return rt::ObjectRef(ScreenCaptureManager::create()); };
  rt::ClassRegistry::shared().add(std::move(description));
}

namespace {
// Classes are registered when the module is loaded, as the object runtime does.
[[maybe_unused]] const bool registeredAtLoad = (registerCaptureManagerClass(), true);
}  // namespace

}  // namespace scm::manager
