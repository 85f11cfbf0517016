// requestMicrophoneAccess: the five outcomes, the settings page, and the prompt wait.

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/engine/RecordingError.h"
#include "tests/support/Fixture.h"

namespace scm::engine {
namespace {

using test::onStrand;
using test::runTask;

// Takes the engine's microphone request through the permission states and compares the failure,
// the log, the stored message, the number of prompts and the opened settings page. request() turns
// the outcome into text, or nothing on success, and errorMessage() reads the engine's own field on
// its strand. The simulated status, and the prompt's answer where it matters, must be set before
// request(). The settings page is opened through the main queue, so tests drain that queue before
// they read the opened URLs.
constexpr const char* kSettingsPage =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

class MicrophoneAccessTest : public test::DesktopTest {
 protected:
  // The failure message, or nothing when access was obtained. The failure is read on the
  // task's thread (ThreadSanitizer cannot follow exceptions carried across threads).
  std::optional<std::string> request() {
    // Passing the engine as a parameter puts a reference into the coroutine frame, which keeps the
    // engine alive while the task runs.
    auto message = [](std::shared_ptr<CaptureActor> a) -> tasks::Task<std::optional<std::string>> {
      try {
        auto access = a->requestMicrophoneAccess();
        co_await std::move(access);
      } catch (const rt::Failure& failure) {
        // The kind of error is looked at here, so each test that expects a failure text also
        // demands a RecordingError.
        EXPECT_TRUE(RecordingError::is(failure.error()));
        co_return failure.error()->localizedDescription();
      }
      co_return std::nullopt;
    };
    return runTask(message(actor));
  }
  std::optional<std::string> errorMessage() {
    return onStrand(actor, [](CaptureActor& a) { return a.errorMessage; });
  }

  std::shared_ptr<CaptureActor> actor = CaptureActor::create();
};

// Status 3 succeeds and 1 and 2 fail without a prompt; 0 prompts and follows the answer; 7 fails
// with its own text and leaves errorMessage unset. The settings open for 1 and 2, but not after a
// refusal given in the prompt itself.
TEST_F(MicrophoneAccessTest, OutcomesByStatusAndAnswer) {
  struct Case {
    const char* name;
    std::int64_t status;
    bool promptAnswer;
    std::optional<std::string> failure;
    std::vector<std::string> log;
    std::optional<std::string> errorMessage;
    bool settingsOpened;
    std::size_t prompts;
  };
  // In the rows without a prompt, promptAnswer is the opposite of the expected outcome: false for
  // authorized, true for the failing ones. An engine that asked anyway would therefore give a
  // different result.
  const Case cases[] = {
      {"authorized", 3, false, std::nullopt, {"Microphone access granted"}, std::nullopt, false,
       0},
      {"restricted", 1, true, "Microphone access denied",
       {"Microphone access denied or restricted"}, "Microphone access denied.", true, 0},
      {"denied", 2, true, "Microphone access denied", {"Microphone access denied or restricted"},
       "Microphone access denied.", true, 0},
      {"not determined, granted", 0, true, std::nullopt, {"Microphone access obtained"},
       std::nullopt, false, 1},
      {"not determined, refused", 0, false, "Microphone access denied",
       {"Microphone access denied"}, "Microphone access denied.", false, 1},
      {"unknown status", 7, true, "Unknown microphone access status", {}, std::nullopt, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prompt counts and opened URLs belong to the desktop, so each row starts with a new one. It
    // is installed before the engine is made, so that the engine works with the desktop the
    // assertions read.
    desktop = sim::SimulatedDesktop::create();
    platform::install(desktop->services());
    actor = CaptureActor::create();
    log.clear();
    desktop->setMicrophoneAuthorization(c.status);
    desktop->setMicrophonePromptAnswer(c.promptAnswer);

    EXPECT_EQ(request(), c.failure);
    EXPECT_EQ(logLines(), c.log);
    EXPECT_EQ(errorMessage(), c.errorMessage);
    EXPECT_EQ(desktop->microphonePromptCount(), c.prompts);
    // Draining in the rows that expect no URL matters too: an unwanted opening gets the chance to
    // show up.
    ASSERT_TRUE(test::drainMainQueue());
    EXPECT_EQ(desktop->openedURLs(),
              c.settingsOpened ? std::vector<std::string>{kSettingsPage} : std::vector<std::string>{});
    if (c.settingsOpened) {
      EXPECT_EQ(desktop->openedURLsOnMainThread(), std::vector<bool>{true});
    }
  }
}

// The engine keeps no memory of a refusal: two calls at status 2 open the page twice, and the same
// engine succeeds once the status is 3.
TEST_F(MicrophoneAccessTest, EveryRefusedCallOpensTheSettingsAgain) {
  desktop->setMicrophoneAuthorization(2);
  EXPECT_EQ(request(), "Microphone access denied");
  EXPECT_EQ(request(), "Microphone access denied");
  ASSERT_TRUE(test::drainMainQueue());
  EXPECT_EQ(desktop->openedURLs(), (std::vector<std::string>{kSettingsPage, kSettingsPage}));
  // A later grant in the settings is seen by the next call.
  desktop->setMicrophoneAuthorization(3);
  EXPECT_EQ(request(), std::nullopt);
}

TEST_F(MicrophoneAccessTest, WaitsForThePromptWithTheEngineFree) {
  desktop->setMicrophoneAuthorization(0);
  desktop->setMicrophonePromptAnswer(true);
  // The hold must be in place before the request starts, or the prompt could be answered before
  // the test looks.
  auto prompt = desktop->hold(sim::Call::microphoneRequest);
  // With launch::async the request starts at once on another thread; a deferred future would not
  // start it, and the prompt would not be reached.
  auto outcome = std::async(std::launch::async, [this] { return request(); });
  ASSERT_TRUE(prompt->waitUntilHeld());
  // Another operation gets the engine while the user has not answered.
  EXPECT_FALSE(onStrand(actor, [](CaptureActor& a) { return a.isCapturing; }));
  // A zero wait reports the present state. Timeout means the request is still waiting, although
  // the engine has just served the read above.
  EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  prompt->open();
  ASSERT_EQ(outcome.wait_for(test::kBound), std::future_status::ready);
  EXPECT_EQ(outcome.get(), std::nullopt);
  EXPECT_EQ(logLines(), std::vector<std::string>{"Microphone access obtained"});
}

}  // namespace
}  // namespace scm::engine
