/*
 * Checks the coroutine wrappers that turn the capture platform's callback calls into awaitable
 * tasks. Two fakes, one for the service and one for the stream, store the completion they are
 * given instead of answering. A test starts a wrapper on a fresh strand, takes the stored
 * completion out, calls it from the test thread and then reads the outcome from a future. That
 * lets it check the arguments passed down, the error or value passed back, and whether the task
 * returned to its strand although the answer came from another thread.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "tests/support/Waiting.h"

namespace scm::sc {
namespace {

using test::eventually;

// A service whose fetches wait until the test answers them (from the test thread, which is
// never the awaiting task's executor).
class HeldService : public ScreenCaptureService {
 public:
  struct Request {
    std::optional<std::tuple<bool, bool>> arguments;  // absent for the all-content form
    bool onMainThread = false;
    ShareableContentCompletion completion;
  };

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ShareableContentCompletion completion) override {
    // The thread is recorded here, during the call itself, because the test looks at the request
    // later and from its own thread.
    hold({std::tuple(excludingDesktopWindows, onScreenWindowsOnly), dispatch::isMainThread(),
          std::move(completion)});
  }
  void getShareableContent(ShareableContentCompletion completion) override {
    hold({std::nullopt, dispatch::isMainThread(), std::move(completion)});
  }
  StreamRef makeStream(ContentFilterRef, StreamConfigurationRef,
                       std::shared_ptr<StreamDelegate>) override {
    return nullptr;
  }
  std::shared_ptr<ContentSharingPicker> sharedPicker() override { return nullptr; }

  // Waits for the request and takes it out.
  std::optional<Request> take() {
    // The lock is taken anew for each poll, so the wrapper's thread can store its request in
    // between. Null means that none arrived within the bound.
    if (!eventually([&] { return has(); })) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto request = std::move(request_);
    // Moving from an optional leaves it engaged, so without the reset has() would go on reporting
    // a request that was already taken.
    request_.reset();
    return request;
  }

 private:
  void hold(Request request) {
    std::lock_guard lock(mutex_);
    // There is room for one request; a second one before take() would replace the first.
    request_ = std::move(request);
  }
  bool has() {
    std::lock_guard lock(mutex_);
    return request_.has_value();
  }
  std::mutex mutex_;
  std::optional<Request> request_;
};

// Start and stop share one slot, and the stored name tells the test which of the two the wrapper
// called.
class HeldStream : public Stream {
 public:
  rt::ErrorRef addStreamOutput(std::shared_ptr<StreamOutput>, std::int64_t,
                               std::shared_ptr<dispatch::Queue>) override {
    return nullptr;
  }
  void startCapture(std::function<void(rt::ErrorRef)> completion) override {
    hold("start", std::move(completion));
  }
  void stopCapture(std::function<void(rt::ErrorRef)> completion) override {
    hold("stop", std::move(completion));
  }
  // Waits for the call and returns its name and completion.
  std::optional<std::pair<std::string, std::function<void(rt::ErrorRef)>>> take() {
    if (!eventually([&] {
          std::lock_guard lock(mutex_);
          return completion_ != nullptr;
        }))
      return std::nullopt;
    std::lock_guard lock(mutex_);
    // The exchange empties the slot, so a later take() waits for a new call instead of returning
    // this one again.
    return std::pair(call_, std::exchange(completion_, nullptr));
  }

 private:
  void hold(std::string call, std::function<void(rt::ErrorRef)> completion) {
    std::lock_guard lock(mutex_);
    call_ = std::move(call);
    completion_ = std::move(completion);
  }
  std::mutex mutex_;
  std::string call_;
  std::function<void(rt::ErrorRef)> completion_;
};

// Runs `body` as a task on a fresh strand; `resumedOnStrand` tells whether the task was back
// on its strand after the platform answered.
template <typename T, typename Body>
std::future<T> startOnStrand(Body body, std::shared_ptr<bool> resumedOnStrand) {
  auto strand = tasks::makeStrand();
  // An exception that leaves the task is stored in the future and rethrown by get(), which is how
  // the tests see failures.
  return asio::co_spawn(
      strand,
      [strand, body, resumedOnStrand]() -> tasks::Task<T> {
        // Records where the task resumed, whether the call succeeded or threw.
        struct OnResume {
          const tasks::Strand& strand;
          bool& resumed;
          ~OnResume() { resumed = strand.running_in_this_thread(); }
        };
        auto awaited = body();
        // Created before the co_await, so its destructor runs when the awaited task has ended, on
        // return and on throw alike, and on the thread where the task resumed.
        OnResume record{strand, *resumedOnStrand};
        co_return co_await std::move(awaited);
      },
      asio::use_future);
}

template <typename T>
bool finished(std::future<T>& future) {
  // A bounded wait turns a completion that never resumes the task into a failed assertion instead
  // of a hang.
  return future.wait_for(test::kBound) == std::future_status::ready;
}

// The error a future failed with, or null when it did not fail with a Failure.
template <typename T>
rt::ErrorRef failureOf(std::future<T>& future) {
  try {
    // A future gives up its result once, so call this a single time per future. A success yields
    // null, and exceptions other than a Failure pass through to the test.
    future.get();
  } catch (const rt::Failure& failure) {
    return failure.error();
  }
  return nullptr;
}

enum class Fetch { filtered, all, onMainThread };
// The platform reports through two nullable arguments, so besides the two regular outcomes there
// are the cases where neither or both are set.
enum class Outcome { content, error, neither, both };

class FetchTest : public ::testing::TestWithParam<std::tuple<Fetch, Outcome>> {};

TEST_P(FetchTest, DeliversContentOrThePlatformError) {
  auto [fetch, outcome] = GetParam();
  auto service = std::make_shared<HeldService>();
  auto resumed = std::make_shared<bool>(false);
  auto future = startOnStrand<ShareableContentRef>(
      [service, fetch = fetch]() -> tasks::Task<ShareableContentRef> {
        // This lambda is a plain function that returns the chosen wrapper's task. The service is
        // captured as a shared pointer, which keeps the object behind the references alive.
        switch (fetch) {
          case Fetch::filtered:
            return fetchShareableContent(*service, true, false);
          case Fetch::all:
            return fetchAllShareableContent(*service);
          case Fetch::onMainThread:
            return fetchShareableContentOnMainThread(service, false, true);
        }
        throw std::logic_error("unknown fetch");
      },
      resumed);

  auto request = service->take();
  ASSERT_TRUE(request);
  switch (fetch) {
    case Fetch::filtered:
      // The filtered and main-thread fetches use opposite pairs, (true, false) and (false, true),
      // so swapped or hard-coded flags would show in at least one of them.
      EXPECT_EQ(request->arguments, std::tuple(true, false));
      break;
    case Fetch::all:
      EXPECT_FALSE(request->arguments);
      break;
    case Fetch::onMainThread:
      EXPECT_EQ(request->arguments, std::tuple(false, true));
      EXPECT_TRUE(request->onMainThread);
      break;
  }

  auto content = std::make_shared<const ShareableContent>();
  auto error = rt::makeError("SCStreamErrorDomain", -3801, "The user declined");
  bool sendContent = outcome == Outcome::content || outcome == Outcome::both;
  bool sendError = outcome == Outcome::error || outcome == Outcome::both;
  // Runs on the test thread, outside the strand, so the wrapper has to bring the task back by
  // itself.
  request->completion(sendContent ? content : nullptr, sendError ? error : nullptr);

  ASSERT_TRUE(finished(future));
  // Read only after the future is ready: the flag is written as the task's locals are destroyed,
  // which comes before its result is published.
  EXPECT_TRUE(*resumed);
  switch (outcome) {
    case Outcome::content:
      EXPECT_EQ(future.get(), content);
      break;
    case Outcome::error:
    // With both arguments set the error wins and the content is dropped.
    case Outcome::both:
      EXPECT_EQ(failureOf(future), error);  // the very same object
      break;
    case Outcome::neither: {
      // With neither set, the wrapper supplies an error of its own. It has the same domain and
      // code as the one made above, so the message is what tells the two apart.
      auto missing = failureOf(future);
      ASSERT_TRUE(missing);
      EXPECT_EQ(missing->domain(), "SCStreamErrorDomain");
      EXPECT_EQ(missing->code(), -3801);
      EXPECT_EQ(missing->localizedDescription(), "Failed to get shareable content");
      break;
    }
  }
}

// Three ways to fetch times four outcomes gives twelve tests.
INSTANTIATE_TEST_SUITE_P(
    Fetches, FetchTest,
    ::testing::Combine(::testing::Values(Fetch::filtered, Fetch::all, Fetch::onMainThread),
                       ::testing::Values(Outcome::content, Outcome::error, Outcome::neither,
                                         Outcome::both)));

struct StreamCallCase {
  const char* name;
  bool start;
  bool fails;
};

class StreamCallTest : public ::testing::TestWithParam<StreamCallCase> {};

TEST_P(StreamCallTest, CompletesOrThrowsThePlatformError) {
  const auto& c = GetParam();
  auto stream = std::make_shared<HeldStream>();
  auto resumed = std::make_shared<bool>(false);
  auto future = startOnStrand<void>(
      [stream, start = c.start]() { return start ? startCapture(*stream) : stopCapture(*stream); },
      resumed);

  auto call = stream->take();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->first, c.start ? "start" : "stop");
  auto error = rt::makeError("SCStreamErrorDomain", -3805, "Stream failed");
  // A null error is how the platform reports success for these calls.
  call->second(c.fails ? error : nullptr);

  ASSERT_TRUE(finished(future));
  EXPECT_TRUE(*resumed);
  if (c.fails)
    EXPECT_EQ(failureOf(future), error);
  else
    EXPECT_NO_THROW(future.get());
}

INSTANTIATE_TEST_SUITE_P(Calls, StreamCallTest,
                         ::testing::Values(StreamCallCase{"StartSucceeds", true, false},
                                           StreamCallCase{"StartFails", true, true},
                                           StreamCallCase{"StopSucceeds", false, false},
                                           StreamCallCase{"StopFails", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StreamCallLifetimeTest, StreamOutlivesItsOwnerUntilTheCompletion) {
  auto stream = std::make_shared<HeldStream>();
  std::weak_ptr<HeldStream> watch = stream;
  // The task refers to the stream only by reference, as an engine does that lets go of it.
  HeldStream& borrowed = *stream;
  auto resumed = std::make_shared<bool>(false);
  auto future = startOnStrand<void>([&borrowed]() { return stopCapture(borrowed); }, resumed);

  // Waiting for the call first matters: until stopCapture has begun, the test's pointer is what
  // keeps the borrowed reference valid.
  auto call = stream->take();
  ASSERT_TRUE(call);
  stream.reset();
  // With the test's pointer gone, the pending call itself must be what owns the stream.
  EXPECT_FALSE(watch.expired());
  call->second(nullptr);
  ASSERT_TRUE(finished(future));
  future.get();
  // The completion held in this pair may own a share of the stream too, so it has to go before the
  // stream can be expected to expire.
  call.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace scm::sc
