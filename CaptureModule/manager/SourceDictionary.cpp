/*
 * Turns the host's loosely typed dictionary into a pair of strings before any asynchronous work
 * starts, so a refused request never reaches the engine.
 */
#include "CaptureModule/manager/SourceDictionary.h"

#include "CaptureModule/manager/Conventions.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::manager {
namespace {

const std::string* stringEntry(const rt::Dictionary& dictionary, std::string_view key) {
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : it->second.string();
}

}  // namespace

std::optional<SourceChoice> acceptSourceDictionary(
    const rt::Dictionary& source, const ScreenCaptureManager::Completion& completion) {
  rt::log("setCaptureSource called with source: " + rt::description(source));
  const std::string* type = stringEntry(source, "type");
  // A missing key and a non-string value both end as null, so one test covers them; an empty
  // string still counts as present.
  const std::string* id = type ? stringEntry(source, "id") : nullptr;
  if (type && id) return SourceChoice{*type, *id};
  rt::log("❌ Invalid source dictionary - missing type or id");
  // The closure owns copies of completion and error because it runs after this function has
  // returned.
  onMainQueue([completion, error = rt::makeError("CaptureManager", -1,
                                                 "Invalid source: missing type or id")] {
    if (completion) completion(error);
  });
  return std::nullopt;
}

}  // namespace scm::manager
