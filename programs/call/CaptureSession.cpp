/*
 * Drives the capture manager through its asynchronous selectors as if they were blocking calls.
 * request adds a completion block to the arguments, invokes the selector and waits on a future
 * that the block fulfils. start chains such requests: it lists the sources, sets callbacks and
 * quality, sets the source and starts, and stop sends its own request only after a start that
 * succeeded. Notices arrive apart from this, through a callback that fills a list under a mutex.
 */
#include "programs/call/CaptureSession.h"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

#include "CaptureModule/platform/runtime/ClassRegistry.h"
#include "CaptureModule/platform/runtime/Error.h"

namespace scm::call {
namespace {

using rt::Value;

// Applies to each request on its own: start makes three, so it can wait up to 90 s in all.
constexpr auto kCompletionBound = std::chrono::seconds(30);

// Calls a selector whose last argument is a completion block (NSError or nil[, value]) and
// waits for it. Throws when it fails or does not complete in time.
Value request(rt::Object& manager, const std::string& selector, const std::string& what,
              std::vector<Value> leading = {}) {
  struct Outcome {
    rt::ErrorRef error;
    Value result;
  };
  // Shared with the block, so that a completion arriving after the wait has timed out still finds
  // a live promise. The block must run at most once, as a second set_value throws.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  leading.push_back(Value(rt::Block([promise](const std::vector<Value>& args) {
    Outcome outcome;
    if (!args.empty()) outcome.error = args[0].object<const rt::Error>();
    if (args.size() > 1) outcome.result = args[1];
    promise->set_value(std::move(outcome));
  })));
  rt::invoke(manager, selector, leading);
  if (future.wait_for(kCompletionBound) != std::future_status::ready)
    throw std::runtime_error(what + " did not complete");
  Outcome outcome = future.get();
  if (outcome.error)
    throw std::runtime_error(what + " failed: " + outcome.error->localizedDescription());
  return outcome.result;
}

// A missing key and a value of another type both give an empty string; flagOf treats them as false
// in the same way.
std::string stringOf(const rt::Dictionary& d, const char* key) {
  auto it = d.find(key);
  const std::string* s = it == d.end() ? nullptr : it->second.string();
  return s ? *s : std::string();
}
bool flagOf(const rt::Dictionary& d, const char* key) {
  auto it = d.find(key);
  const bool* b = it == d.end() ? nullptr : it->second.get<bool>();
  return b && *b;
}

// An explicit type and id win over an index, and an index over the default, the first row flagged
// as a display. The explicit pair is not looked up in the table, so the dictionary returned has no
// name and start's description ends after the id.
rt::Dictionary chooseSource(const CallOptions& o, const rt::Array& sources) {
  if (o.sourceTypeAndId)
    return rt::Dictionary{{"type", o.sourceTypeAndId->first}, {"id", o.sourceTypeAndId->second}};
  if (o.sourceIndex) {
    // Rows count from zero: a table of three accepts 0 to 2. The bound is tested first, so the
    // element is read only when it exists.
    if (*o.sourceIndex >= sources.size() || !sources[*o.sourceIndex].dictionary())
      throw std::runtime_error("--source=" + std::to_string(*o.sourceIndex) +
                               " is not a row of the source table (it has " +
                               std::to_string(sources.size()) + " rows)");
    return *sources[*o.sourceIndex].dictionary();
  }
  for (const Value& v : sources)
    if (const rt::Dictionary* s = v.dictionary(); s && flagOf(*s, "isDisplay")) return *s;
  throw std::runtime_error("the desktop has no display to capture");
}

}  // namespace

CaptureSession::CaptureSession() : manager_(rt::createInstance("CCaptureManager")) {
  if (!manager_) throw std::runtime_error("the object runtime has no class CCaptureManager");
  // The extensions are C++ methods of the manager, not selectors (CaptureExtensions.h).
  extended_ = std::dynamic_pointer_cast<manager::ScreenCaptureManager>(manager_);
  if (!extended_) throw std::runtime_error("CCaptureManager's instance is no ScreenCaptureManager");
  // Captures the shared list and not this, so a notice that comes after the session is gone still
  // has a mutex and a vector to write to.
  extended_->setCaptureNoticeCallback([notices = notices_](const engine::CaptureNotice& notice) {
    std::lock_guard lock(notices->mutex);
    notices->heard.push_back(notice);
  });
}

std::string CaptureSession::start(const CallOptions& o, rt::Block video, rt::Block audio) {
  Value listed = request(*manager_, "getAvailableSourcesWithCompletion:", "listing the sources");
  const rt::Array* sources = listed.array();
  // A listing that is no array counts as an empty table; then only an explicit type and id can
  // succeed.
  rt::Dictionary source = chooseSource(o, sources ? *sources : rt::Array{});
  // The blocks are set before the capture starts, so that its first buffers already have a
  // receiver.
  rt::invoke(*manager_, "setWebRTCVideoCallback:", {Value(std::move(video))});
  if (o.audio) rt::invoke(*manager_, "setAudioBufferCallback:", {Value(std::move(audio))});
  rt::invoke(*manager_, "setCaptureQuality:height:fps:",
             {Value(o.width), Value(o.height), Value(o.fps)});
  request(*manager_, "setCaptureSource:completion:", "setting the source", {Value(source)});
  request(*manager_, o.audio ? "startAudioVideoCapture:" : "startCaptureWithCompletion:",
          "starting the capture");
  started_ = true;
  std::string name = stringOf(source, "name");
  return stringOf(source, "type") + " " + stringOf(source, "id") +
         (name.empty() ? "" : " (\"" + name + "\")");
}

engine::CaptureStatistics CaptureSession::statistics() const {
  return extended_->captureStatistics();
}

std::vector<engine::CaptureNotice> CaptureSession::notices() const {
  // Returns a copy made under the lock, since the callback may append at the same time.
  std::lock_guard lock(notices_->mutex);
  return notices_->heard;
}

std::string CaptureSession::stop() {
  if (!started_) return {};
  // Cleared before the request, so a stop that fails is not sent again by a second call. The
  // failure comes back as text and not as an exception.
  started_ = false;
  try {
    request(*manager_, "stopCaptureWithCompletion:", "stopping the capture");
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace scm::call
