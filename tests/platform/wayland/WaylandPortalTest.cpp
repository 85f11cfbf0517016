// The portal side against a real headless GNOME session: a seeded restore token starts
// without a dialog; the dialog's Share and Cancel; a dialog given up before its session goes;
// the portal killed under a session.
#include <signal.h>

#include <thread>

#include "programs/harness/PortalDialog.h"
#include "tests/platform/wayland/WaylandFixture.h"

namespace scm::wayland::test {
namespace {

using namespace std::chrono_literals;

// Opens portal sessions through openPortal, which runs the coroutine on a worker and returns a
// future, leaving the test thread free to answer the dialog, close the portal or kill a process
// meanwhile. Each future is waited on with a bound before get(), so a hung open fails the test
// instead of blocking it. An outcome holds either a grant or an error, and the error is checked
// before the grant is read. alive sends signal 0, which only tests for the process; the guard
// keeps out pid 0, which would address the caller's own process group.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST_F(WaylandTest, ASeededTokenStartsWithoutADialog) {
  session_.seedMonitorToken(kMonitorToken);
  auto portal = ScreenCastPortal::make(desktop_->bus);
  ScreenCastSelection selection;
  selection.restoreToken = kMonitorToken;
  auto began = std::chrono::steady_clock::now();
  auto future = openPortal(portal, selection);
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - began;
  OpenOutcome outcome = future.get();
  // The streamed message is evaluated only when the check fails, that is when error is set, so the
  // dereference never meets a null.
  ASSERT_FALSE(outcome.error) << outcome.error->description();
  EXPECT_GT(outcome.grant->node, 0u);
  EXPECT_EQ(outcome.grant->sourceType, kSourceMonitor);
  ASSERT_TRUE(outcome.grant->remote);
  EXPECT_GE(outcome.grant->remote->get(), 0);
  EXPECT_FALSE(outcome.grant->restoreToken.empty());
  RecordProperty(
      "portal_start_with_token_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  portal->close();
}

struct DialogCase {
  // Becomes the end of the test's name, where GoogleTest takes only letters, digits and
  // underscores: "Share" gives Answers/WaylandDialog.TheUsersAnswerIsTheOutcome/Share.
  const char* name;
  bool share;
};
// WaylandTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class WaylandDialog : public WaylandTest, public testing::WithParamInterface<DialogCase> {};

TEST_P(WaylandDialog, TheUsersAnswerIsTheOutcome) {
  auto portal = ScreenCastPortal::make(desktop_->bus);
  // The selection names no restore token, so the open stays pending until the dialog is answered
  // below.
  auto future = openPortal(portal, ScreenCastSelection{});
  session_.answerDialog(GetParam().share);
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  OpenOutcome outcome = future.get();
  if (GetParam().share) {
    ASSERT_FALSE(outcome.error) << outcome.error->description();
    EXPECT_EQ(outcome.grant->sourceType, kSourceMonitor);
    EXPECT_FALSE(outcome.grant->restoreToken.empty());
  } else {
    EXPECT_TRUE(isCode(outcome.error, kErrorCancelled))
        << (outcome.error ? outcome.error->description() : "granted");
  }
  portal->close();
}

INSTANTIATE_TEST_SUITE_P(Answers, WaylandDialog,
                         testing::Values(DialogCase{"Share", true}, DialogCase{"Cancel", false}),
                         [](const auto& info) { return std::string(info.param.name); });

bool showsDialog(const Shot& shot) {
  harness::Picture picture{shot.width, shot.height, shot.bgra, {}};
  return harness::findDialog(picture).has_value();
}

TEST_F(WaylandTest, ClosingWithTheDialogUpLeavesTheDialogToTheUserAndTheSessionGoesAfter) {
  // The module's own capture of the monitor shows when the dialog is up, and when it is gone.
  grantMonitor();
  // Started before the second portal session, so that its frames cover the dialog's whole life.
  auto watch = makeStream(session_.options().width, session_.options().height);
  auto watching = start(*watch);
  ASSERT_TRUE(watching && !*watching);
  auto portal = ScreenCastPortal::make(desktop_->bus);
  auto future = openPortal(portal, ScreenCastSelection{});
  // Closing before the dialog is seen would test a different case: an open given up with nothing
  // on screen.
  ASSERT_TRUE(collector_->waitFor(showsDialog)) << "the dialog did not come up";
  portal->close();
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(isCode(future.get().error, kErrorCancelled));
  portal.reset();
  // The user answers the dialog that is still up; then the session goes, and the portal
  // serves the next start.
  session_.answerDialog(false);
  // A frame kept from before the answer may come first and still show the dialog; the predicate
  // turns it down and the wait goes on to a later one.
  EXPECT_TRUE(collector_->waitFor([](const Shot& s) { return !showsDialog(s); }))
      << "the dialog stayed up";
  stop(*watch);
  // The portal's backend survived (it crashes when a session goes with its dialog up), and a
  // later start still works.
  pid_t backend = session_.pid(Component::portalBackend);
  session_.seedMonitorToken(kMonitorToken);
  ScreenCastSelection selection;
  selection.restoreToken = kMonitorToken;
  auto again = ScreenCastPortal::make(desktop_->bus);
  auto next = openPortal(again, selection);
  ASSERT_EQ(next.wait_for(kBound), std::future_status::ready);
  OpenOutcome outcome = next.get();
  again->close();
  EXPECT_FALSE(outcome.error) << outcome.error->description() << "\n"
                              << session_.logTail(Component::portalBackend);
  // The pid was read before the later start, so this asks whether that same process outlived it; a
  // restarted backend would not pass for it.
  EXPECT_TRUE(alive(backend)) << session_.logTail(Component::portalBackend);
}

TEST_F(WaylandTest, AKilledPortalEndsTheSessionAndLaterStartsFailInTheirBound) {
  session_.seedMonitorToken(kMonitorToken);
  auto portal = ScreenCastPortal::make(desktop_->bus);
  ScreenCastSelection selection;
  selection.restoreToken = kMonitorToken;
  scm::test::Probe<rt::ErrorRef> ended;
  auto future = openPortal(portal, selection, ended.callback());
  ASSERT_EQ(future.wait_for(kBound), std::future_status::ready);
  // get() empties the future and the grant goes with the temporary. The session's end is still
  // reported, through the callback given to the portal object that the test keeps.
  ASSERT_FALSE(future.get().error);

  session_.kill(Component::portal);
  auto end = ended.wait();
  ASSERT_TRUE(end);
  EXPECT_TRUE(isCode(std::get<0>(end->arguments), kErrorConnectionLost))
      << std::get<0>(end->arguments)->description();

  auto began = std::chrono::steady_clock::now();
  // The bus connection is the same one and still up; only the portal behind it is gone. Hence
  // kErrorNoPortal here, where the running session ended with kErrorConnectionLost.
  auto later = openPortal(ScreenCastPortal::make(desktop_->bus), selection);
  // The fixture sets callBound to 5000 ms, so the failure has 7 s to arrive: one bounded call plus
  // 2 s of slack.
  ASSERT_EQ(later.wait_for(options_.callBound + 2s), std::future_status::ready);
  rt::ErrorRef error = later.get().error;
  EXPECT_TRUE(isCode(error, kErrorNoPortal)) << (error ? error->description() : "started");
  EXPECT_LT(std::chrono::steady_clock::now() - began, options_.callBound + 2s);
  EXPECT_TRUE(probePortal(options_));
}

}  // namespace
}  // namespace scm::wayland::test
