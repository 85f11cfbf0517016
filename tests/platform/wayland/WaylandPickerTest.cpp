// The system picker is the portal's dialog: Share gives the observers the picked monitor's
// display filter (and the module keeps its token, so the stream then starts without a
// dialog); Cancel gives the picker's cancel.
#include "CaptureModule/platform/wayland/WaylandPicker.h"
#include "tests/platform/wayland/WaylandFixture.h"

namespace scm::wayland::test {
namespace {

// Activates the picker, answers the portal's dialog as a user would, and checks which observer
// callback follows. Observer forwards each callback to a probe of its own, so a test can block on
// the outcome it expects and then count the others. The observer is added before setActive(true),
// since activation starts the request and an early outcome would otherwise find nobody listening.
// The last test needs no session: its desktop has no bus, and the failure must come from that.
class Observer final : public sc::ContentSharingPickerObserver {
 public:
  void contentSharingPickerDidUpdate(sc::ContentSharingPicker&, const sc::ContentFilterRef& filter,
                                     const sc::StreamRef&) override {
    updated.callback()(filter);
  }
  void contentSharingPickerDidCancel(sc::ContentSharingPicker&, const sc::StreamRef&) override {
    cancelled.callback()(true);
  }
  void contentSharingPickerStartDidFail(const rt::ErrorRef& error) override {
    failed.callback()(error);
  }
  scm::test::Probe<sc::ContentFilterRef> updated;
  scm::test::Probe<bool> cancelled;
  scm::test::Probe<rt::ErrorRef> failed;
};

TEST_F(WaylandTest, SharingInThePortalsDialogGivesThePickedDisplay) {
  auto picker = makePicker(desktop_);
  auto observer = std::make_shared<Observer>();
  picker->addObserver(observer);
  picker->setActive(true);
  session_.answerDialog(true);
  auto update = observer->updated.wait();
  ASSERT_TRUE(update) << (observer->failed.count() ? "the picker failed" : "no answer");
  // The reference points into update, which has to stay in scope as long as the filter is used.
  const sc::ContentFilterRef& filter = std::get<0>(update->arguments);
  EXPECT_EQ(filter->kind(), sc::ContentFilter::Kind::display);
  EXPECT_EQ(filter->displayID(), monitor().id);
  // No stream has been started, so the token found here was stored by the pick itself.
  EXPECT_TRUE(desktop_->tokens->find(RestoreTokens::displayKey(monitor().id)));
  EXPECT_EQ(observer->cancelled.count(), 0u);
  picker->setActive(false);
}

TEST_F(WaylandTest, CancellingThePortalsDialogIsThePickersCancel) {
  auto picker = makePicker(desktop_);
  auto observer = std::make_shared<Observer>();
  picker->addObserver(observer);
  picker->setActive(true);
  session_.answerDialog(false);
  EXPECT_TRUE(observer->cancelled.wait());
  // Counted only after the cancel has arrived; checked earlier, a zero would prove nothing.
  EXPECT_EQ(observer->updated.count(), 0u);
  EXPECT_EQ(observer->failed.count(), 0u);
  picker->setActive(false);
}

TEST(WaylandPicker, WithoutABusTheStartFailsWithTheReason) {
  auto desktop = std::make_shared<DesktopContext>();
  // With bus left unset, this stored error is the reason the picker has to hand on; the code
  // checked at the end is the one given here.
  desktop->noBus = makeError(kErrorNoPortal, "There is no session bus");
  desktop->tokens = std::make_shared<RestoreTokens>("/nonexistent");
  auto picker = makePicker(desktop);
  auto observer = std::make_shared<Observer>();
  picker->addObserver(observer);
  picker->setActive(true);
  auto failed = observer->failed.wait();
  ASSERT_TRUE(failed);
  EXPECT_TRUE(isCode(std::get<0>(failed->arguments), kErrorNoPortal));
}

}  // namespace
}  // namespace scm::wayland::test
