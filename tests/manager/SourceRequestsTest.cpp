/*
 * Exercises the manager's source requests against a simulated desktop: choosing a capture source,
 * listing the available ones and validating an id. Each test makes a request, waits on a probe for
 * the answer, then checks the thread it came on, its contents and the log. Choosing a source races
 * a time limit, so those tests also track when a request has let go of its completion, and use a
 * gate on the content fetch to force a time-out. A drain of the main queue comes before the call
 * counts are checked, so that a late duplicate would be seen.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/engine/RecordingError.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "tests/support/Fixture.h"

namespace scm::manager {
namespace {

// A completion that records its calls and lets the test see when every copy of it is gone,
// which is when the request's task (and its time-out item) has ended.
class TrackedCompletion {
 public:
  // Call this before detach(). The returned callback shares ownership of alive_, and its copies
  // share it in turn; after detach() it would capture a null pointer and watch_ could not follow
  // it.
  ScreenCaptureManager::Completion completion() {
    auto record = probe.callback();
    return [record, alive = alive_](rt::ErrorRef error) { record(std::move(error)); };
  }
  // Drops the test's own hold; afterwards released() turns true once the request is done.
  void detach() { alive_.reset(); }
  // Stays false until detach() has been called, because alive_ is itself an owner.
  bool released() const { return watch_.expired(); }

  test::Probe<rt::ErrorRef> probe;

 private:
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Must be declared after alive_, from which it is initialized.
  std::weak_ptr<int> watch_ = alive_;
};

// A time scale of 0.1 puts the limit at half a second: far beyond what an ungated resolution
// takes even on a loaded machine, so only the gated requests ever reach it.
class SourceRequestsTest : public test::DesktopTest {
 protected:
  SourceRequestsTest() : DesktopTest(0.1) {
    desktop->setDisplays(
        {std::make_shared<sc::Display>(1, 1920, 1080, sys::Rect{0, 0, 1920, 1080})});
    manager = ScreenCaptureManager::create();
  }

  // Takes values instead of strings so that tests can build dictionaries whose type or id is a
  // number, null or a container.
  static rt::Dictionary source(rt::Value type, rt::Value id) {
    return rt::Dictionary{{"type", std::move(type)}, {"id", std::move(id)}};
  }

  // The engine's answer to one request: the error the host got (null for success), checking
  // that it came once, on the main queue, and that the request then let go of everything.
  rt::ErrorRef setSource(const rt::Dictionary& dictionary) {
    TrackedCompletion tracked;
    manager->setCaptureSource(dictionary, tracked.completion());
    // The test's hold has to be dropped first, or the wait for released() below could not succeed.
    tracked.detach();
    auto call = tracked.probe.wait();
    EXPECT_TRUE(call);
    // Null also stands for success, but the expectation above has already failed the test by then.
    if (!call) return nullptr;
    EXPECT_TRUE(call->onMainThread);
    EXPECT_TRUE(test::eventually([&] { return tracked.released(); }));
    // Once the completion is released nothing can queue another call, so draining what was already
    // queued makes the count final.
    EXPECT_TRUE(test::drainMainQueue());
    EXPECT_EQ(tracked.probe.count(), 1u);
    return std::get<0>(call->arguments);
  }

  // Waits until a time limit started now has run out, by letting a request run into it.
  void waitPastATimeLimit() {
    // With the fetch held, the request can end only through its time limit. A timer left over from
    // an earlier request was started sooner with the same limit, so it would have fired by the
    // time this one does and written its own ⏱️ line.
    auto gate = desktop->hold(sim::Call::shareableContent);
    TrackedCompletion tracked;
    manager->setCaptureSource(source("display", "1"), tracked.completion());
    auto call = tracked.probe.wait();
    ASSERT_TRUE(call);
    EXPECT_EQ(std::get<0>(call->arguments)->code(), -2);
    // The held resolution still owns a copy of the completion, so the gate must open before the
    // release can be awaited.
    gate->open();
    tracked.detach();
    EXPECT_TRUE(test::eventually([&] { return tracked.released(); }));
  }

  std::shared_ptr<ScreenCaptureManager> manager;
};

TEST_F(SourceRequestsTest, ADictionaryWithoutStringTypeAndIdIsRefusedWithoutTheEngine) {
  // Missing keys and values of the wrong type are treated alike. A numeric id of 1 is refused
  // although the string "1" names an existing display.
  const struct {
    const char* what;
    rt::Dictionary dictionary;
  } cases[] = {
      {"empty", {}},
      {"id a number", source("display", 1)},
      {"type a number", source(std::int64_t{1}, "1")},
      {"type null", source(rt::Null{}, "1")},
      {"id an array", source("display", rt::Array{rt::Value("1")})},
      {"id a dictionary", source("display", rt::Dictionary{{"id", "1"}})},
      {"id missing", rt::Dictionary{{"type", "display"}}},
      {"type missing", rt::Dictionary{{"id", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    rt::ErrorRef error = setSource(c.dictionary);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), "CaptureManager");
    // The code -1 marks a refused or failed request, while -2 is kept for the time-out.
    EXPECT_EQ(error->code(), -1);
    EXPECT_EQ(error->localizedDescription(), "Invalid source: missing type or id");
    EXPECT_EQ(error->userInfo().size(), 1u);
    EXPECT_EQ(logLines(),
              (std::vector<std::string>{
                  "setCaptureSource called with source: " + rt::description(c.dictionary),
                  "❌ Invalid source dictionary - missing type or id"}));
  }
  // The refusal comes before resolution: none of the cases led to a content fetch.
  EXPECT_EQ(desktop->callCount(sim::Call::shareableContent), 0u);
  // None of them started a timer: only the request below runs out of time.
  log.clear();
  waitPastATimeLimit();
  // A timer left running by one of the refused requests would make this more than one.
  EXPECT_EQ(linesStartingWith("⏱️").size(), 1u);
}

TEST_F(SourceRequestsTest, SuccessIsAnsweredOnceWithNoError) {
  rt::Dictionary dictionary = source("display", "1");
  // An extra key is no obstacle. The expected log line lists the keys as id, name, type, although
  // they were added as type, id, name, and it keeps the Cyrillic text unescaped.
  dictionary.emplace("name", "Экран 1");
  EXPECT_EQ(setSource(dictionary), nullptr);
  EXPECT_EQ(logLines().front(),
            "setCaptureSource called with source: [\"id\": \"1\", \"name\": \"Экран 1\", "
            "\"type\": \"display\"]");
  EXPECT_EQ(logLines()[1], "📋 Source details - type: 'display', id: '1'");
  EXPECT_EQ(logLines().back(), "✅ setCaptureSource completed successfully");
  // The engine's own success line and the request's.
  EXPECT_EQ(linesStartingWith("✅ setCaptureSource completed successfully").size(), 2u);
}

TEST_F(SourceRequestsTest, AnyStringContentGoesThroughResolution) {
  // The request checks only that both values are strings; judging their content is left to the
  // engine. Empty strings therefore succeed, while an id of 100000 sevens is refused as too large
  // to be a window ID. The embedded NUL is written as two adjacent literals because "\02" would be
  // read as one octal escape, and the length 3 keeps the text from ending at the NUL.
  const struct {
    const char* what;
    std::string type, id;
    std::optional<std::string> error;  // the RecordingError's message; none: success
  } cases[] = {
      {"empty strings", "", "", std::nullopt},
      {"empty display id", "display", "", std::nullopt},
      {"very long id", "window", std::string(100000, '7'), "Invalid window ID"},
      {"not UTF-8", "application", "\xC3\x28\xFF", "Application not found"},
      {"control characters", "window", "\x1B[2J\b", "Invalid window ID"},
      {"embedded NUL", "window",
       std::string("1\0"
                   "2",
                   3),
       "Invalid window ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rt::ErrorRef error = setSource(source(c.type, c.id));
    if (!c.error) {
      EXPECT_EQ(error, nullptr);
      continue;
    }
    ASSERT_NE(error, nullptr);
    // Being a RecordingError shows that the refusal came from the engine, not from the dictionary
    // check, whose domain is "CaptureManager".
    EXPECT_TRUE(engine::RecordingError::is(error));
    EXPECT_EQ(error->localizedDescription(), *c.error);
  }
}

TEST_F(SourceRequestsTest, EngineFailuresReachTheHostConverted) {
  // The module's own error passes unchanged.
  rt::ErrorRef error = setSource(source("window", "404"));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "RecordingDomain");
  EXPECT_EQ(error->code(), 0);
  EXPECT_EQ(error->localizedDescription(), "Window not found");
  auto failureLines = linesStartingWith("❌ setCaptureSource error: ");
  // The engine and the request each log the failure, so the same line appears twice.
  ASSERT_EQ(failureLines.size(), 2u);
  EXPECT_EQ(failureLines[0], "❌ setCaptureSource error: " + error->description());
  EXPECT_EQ(failureLines[1], failureLines[0]);

  // A platform error is re-made in the request's domain with its message only.
  log.clear();
  auto platformError = rt::makeError("SCStreamErrorDomain", -3801, "Capture not permitted");
  desktop->failNext(sim::Call::shareableContent, platformError);
  error = setSource(source("display", "1"));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "CaptureManager");
  EXPECT_EQ(error->code(), -1);
  EXPECT_EQ(error->localizedDescription(), "Capture not permitted");
  EXPECT_EQ(error->userInfo().size(), 1u);
  // The log keeps the platform error's full description, with its original domain and code, while
  // the host sees only the message under the new domain.
  EXPECT_EQ(
      linesStartingWith("❌ setCaptureSource error: "),
      std::vector<std::string>(2, "❌ setCaptureSource error: " + platformError->description()));

  // Neither answer left a timer behind.
  log.clear();
  waitPastATimeLimit();
  EXPECT_EQ(linesStartingWith("⏱️").size(), 1u);
}

TEST_F(SourceRequestsTest, AResolutionPastTheLimitIsAnsweredWithTheTimeoutAndStillTakesEffect) {
  // Overrides the fixture's 0.1 for this test, so the limit is the full five seconds. It must be
  // in place before the request starts its timer.
  tasks::ScopedTimeScale realTime(1.0);
  auto gate = desktop->hold(sim::Call::shareableContent);
  TrackedCompletion tracked;
  manager->setCaptureSource(source("display", "1"), tracked.completion());
  tracked.detach();
  auto call = tracked.probe.wait();
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->onMainThread);
  rt::ErrorRef error = std::get<0>(call->arguments);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "CaptureManager");
  EXPECT_EQ(error->code(), -2);
  EXPECT_EQ(error->localizedDescription(), "Operation timeout");
  EXPECT_TRUE(logged("⏱️ setCaptureSource timeout after 5 seconds"));

  // Taken before the gate opens, so that lines after this index belong to the resolution that
  // finished late.
  const std::size_t linesAtTimeout = logLines().size();
  gate->open();
  EXPECT_TRUE(test::eventually([&] { return tracked.released(); }));
  // The time-out answers the host but does not cancel the work: the filter is still installed.
  // Zero stands for no filter, which cannot be confused with display 1.
  auto displayID = test::onStrand(manager->captureActor(), [](engine::CaptureActor& a) {
    return a.contentFilter ? a.contentFilter->displayID() : 0u;
  });
  EXPECT_EQ(displayID, 1u);
  // Only the engine wrote after the time-out; the request stayed silent.
  auto lines = logLines();
  std::vector<std::string> late(lines.begin() + linesAtTimeout, lines.end());
  // A request answered in time logs this line twice, once from the engine and once from the
  // request. One line here means the request added nothing.
  EXPECT_EQ(std::count(late.begin(), late.end(), "✅ setCaptureSource completed successfully"), 1);
  EXPECT_EQ(late.back(), "📐 Will output at 1920x1080 @ 30 fps");
  ASSERT_TRUE(test::drainMainQueue());
  EXPECT_EQ(tracked.probe.count(), 1u);
}

TEST_F(SourceRequestsTest, TheCatalogueArrivesAsDictionariesOrAsAnError) {
  using Sources = std::optional<rt::Array>;
  test::Probe<rt::ErrorRef, Sources> probe;
  manager->getAvailableSources(probe.callback());
  // Checked without waiting, so the line has to be written before the call returns.
  EXPECT_EQ(logLines().front(), "getAvailableSourcesWithCompletion called");
  auto call = probe.wait();
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->onMainThread);
  EXPECT_EQ(std::get<0>(call->arguments), nullptr);
  const Sources& list = std::get<1>(call->arguments);
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->empty());
  const rt::Dictionary* first = (*list)[0].dictionary();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first->at("type").string(), "display");
  EXPECT_EQ(*first->at("width").get<std::int64_t>(), 1920);

  desktop->setDisplays({});
  desktop->setWindows({});
  manager->getAvailableSources(probe.callback());
  // One probe collects the three answers, so each wait names the number of calls it expects.
  call = probe.wait(2);
  ASSERT_TRUE(call);
  EXPECT_EQ(std::get<0>(call->arguments), nullptr);
  // Nothing to capture is a success with an empty array; an absent array is what comes with an
  // error, as checked below.
  EXPECT_EQ(std::get<1>(call->arguments), rt::Array{});

  auto platformError = rt::makeError("SCStreamErrorDomain", -3801, "Capture not permitted");
  desktop->failNext(sim::Call::shareableContent, platformError);
  manager->getAvailableSources(probe.callback());
  call = probe.wait(3);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->onMainThread);
  // The listing passes on the platform's own error object, whereas setCaptureSource builds a new
  // one in its own domain.
  EXPECT_EQ(std::get<0>(call->arguments), platformError);
  EXPECT_FALSE(std::get<1>(call->arguments));
  EXPECT_TRUE(logged("getAvailableSources error: " + platformError->description()));
  ASSERT_TRUE(test::drainMainQueue());
  EXPECT_EQ(probe.count(), 3u);
}

TEST_F(SourceRequestsTest, ValidationAnswersOnTheMainQueueAndLogsNothing) {
  test::Probe<bool, std::string> probe;
  manager->validateSourceId("screen:1", probe.callback());
  auto call = probe.wait();
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->onMainThread);
  EXPECT_EQ(call->arguments, std::make_tuple(true, std::string("Display 1 found")));

  desktop->failNext(sim::Call::shareableContent,
                    rt::makeError("SCStreamErrorDomain", -3801, "Capture not permitted"));
  manager->validateSourceId("1", probe.callback());
  call = probe.wait(2);
  ASSERT_TRUE(call);
  EXPECT_TRUE(call->onMainThread);
  // A failed fetch has no separate error channel here: it becomes a negative answer whose text is
  // "Error: " plus the platform's message.
  EXPECT_EQ(call->arguments, std::make_tuple(false, std::string("Error: Capture not permitted")));
  // Covers both validations above, the successful and the failed one.
  EXPECT_TRUE(logLines().empty());
  ASSERT_TRUE(test::drainMainQueue());
  EXPECT_EQ(probe.count(), 2u);
}

}  // namespace
}  // namespace scm::manager
