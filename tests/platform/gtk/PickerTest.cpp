// The picker on a real X server, reached through CCaptureManager's picker request: it lists
// the test client's windows with thumbnails of their own colours, a click answers the picked
// source's dictionary, cancelling answers "Cancelled", and a second request shares the open
// window. The desktop's capture service is wrapped so that the tests see the picker's
// activations and how many thumbnail streams run.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/gtk/GtkPeripherals.h"
#include "programs/harness/Pattern.h"
#include "programs/harness/TestClient.h"
#include "tests/platform/gtk/GtkTestDesktop.h"

namespace scm::gtktest {
namespace {

// Counts what the picker does with the service: streams started and not yet stopped, and
// activations. Waits are bounded and woken by the change itself.
class Counts {
 public:
  // The counter is passed in by reference, so one method serves all three fields. It must be a
  // field of this same object, since the lock taken here guards no other's. Waiters are woken on a
  // fall as well as a rise, which is what a wait for zero needs.
  void change(int& field, int by) {
    std::lock_guard lock(mutex_);
    field += by;
    changed_.notify_all();
  }
  // The condition runs with mutex_ already held, so it can read the fields directly but must not
  // call change() or waitFor(), which would lock the mutex a second time. It is tested before any
  // waiting, so a state already reached returns at once; false means that it still did not hold
  // after 20 s.
  bool waitFor(const std::function<bool()>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, condition);
  }
  int running = 0;      // under mutex_
  // Never lowered, so it still tells how many starts succeeded after the streams have stopped.
  int started = 0;      // under mutex_
  int activations = 0;  // under mutex_

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

// Passes the calls on to the real stream and does its counting inside the completions, so what is
// counted is a finished start or stop and not the mere request for one.
class CountingStream final : public sc::Stream {
 public:
  CountingStream(sc::StreamRef inner, std::shared_ptr<Counts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  rt::ErrorRef addStreamOutput(std::shared_ptr<sc::StreamOutput> output, std::int64_t type,
                               std::shared_ptr<dispatch::Queue> queue) override {
    return inner_->addStreamOutput(std::move(output), type, std::move(queue));
  }
  void startCapture(std::function<void(rt::ErrorRef)> completion) override {
    // The lambda holds the counts themselves and not this wrapper, so a completion that runs after
    // the wrapper is gone still has a valid object to change.
    inner_->startCapture([counts = counts_, completion](rt::ErrorRef error) {
      if (!error) {
        // Two separate changes, each with its own lock: a waiter woken by the first can see the
        // stream in running before it appears in started.
        counts->change(counts->running, 1);
        counts->change(counts->started, 1);
      }
      // Passed on after counting, so whoever hears that the stream started finds it already in the
      // counts.
      completion(error);
    });
  }
  void stopCapture(std::function<void(rt::ErrorRef)> completion) override {
    inner_->stopCapture([counts = counts_, completion](rt::ErrorRef error) {
      // Until this completion runs the stream still counts as running, so waiting for zero waits
      // for the stops to finish, not just to be asked for.
      counts->change(counts->running, -1);
      completion(error);
    });
  }

 private:
  sc::StreamRef inner_;
  std::shared_ptr<Counts> counts_;
};

class CountingPicker final : public sc::ContentSharingPicker {
 public:
  CountingPicker(std::shared_ptr<sc::ContentSharingPicker> inner, std::shared_ptr<Counts> counts)
      : inner_(std::move(inner)), counts_(std::move(counts)) {}
  void addObserver(std::weak_ptr<sc::ContentSharingPickerObserver> observer) override {
    inner_->addObserver(std::move(observer));
  }
  void removeObserver(const sc::ContentSharingPickerObserver* observer) override {
    inner_->removeObserver(observer);
  }
  void setActive(bool active) override {
    // The real picker is called first: a test that sees the new count knows that this call has
    // returned. Deactivations are passed on but not counted.
    inner_->setActive(active);
    if (active) counts_->change(counts_->activations, 1);
  }
  bool isActive() const override { return inner_->isActive(); }

 private:
  std::shared_ptr<sc::ContentSharingPicker> inner_;
  std::shared_ptr<Counts> counts_;
};

// Stands in for the desktop's service in the manager and is also the service the picker is built
// on, so streams the picker makes through it come out wrapped. It has to be owned by a shared_ptr,
// as useDisplay() does, or weak_from_this() yields an empty pointer.
class CountingService final : public sc::ScreenCaptureService,
                              public std::enable_shared_from_this<CountingService> {
 public:
  CountingService(std::shared_ptr<sc::ScreenCaptureService> inner, std::string pickerDisplay)
      : inner_(std::move(inner)), pickerDisplay_(std::move(pickerDisplay)) {}
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           sc::ShareableContentCompletion completion) override {
    inner_->getShareableContent(excludingDesktopWindows, onScreenWindowsOnly,
                                std::move(completion));
  }
  void getShareableContent(sc::ShareableContentCompletion completion) override {
    inner_->getShareableContent(std::move(completion));
  }
  sc::StreamRef makeStream(sc::ContentFilterRef filter, sc::StreamConfigurationRef configuration,
                           std::shared_ptr<sc::StreamDelegate> delegate) override {
    return std::make_shared<CountingStream>(
        inner_->makeStream(std::move(filter), std::move(configuration), std::move(delegate)),
        counts);
  }
  // Made on first use and then kept, so two requests meet the same picker; the lock keeps two
  // first calls from making one each. It could not be made in the constructor, where
  // weak_from_this() is still empty. The pointer handed over is weak because the service owns the
  // picker, and an owning one back would keep both alive for good.
  std::shared_ptr<sc::ContentSharingPicker> sharedPicker() override {
    std::lock_guard lock(mutex_);
    if (!picker_)
      picker_ = std::make_shared<CountingPicker>(gtk::makePicker(weak_from_this(), pickerDisplay_),
                                                 counts);
    return picker_;
  }

  // Shared with the streams and the picker, which may outlive the service and still report here.
  const std::shared_ptr<Counts> counts = std::make_shared<Counts>();

 private:
  std::shared_ptr<sc::ScreenCaptureService> inner_;
  // Used for the picker's window alone; listing and capture go through inner_, whatever display is
  // named here.
  std::string pickerDisplay_;
  std::mutex mutex_;
  std::shared_ptr<sc::ContentSharingPicker> picker_;
};

// The two arguments of the completion as they came: a pick has a null error and a result, a cancel
// or a failed start has an error and no result.
struct PickerAnswer {
  rt::ErrorRef error;
  std::optional<rt::Dictionary> result;
};

class GtkPickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      client_ = std::make_unique<harness::TestClient>(xServer());
    } catch (const std::exception& e) {
      // FAIL() returns from SetUp, so useDisplay() is not reached. GoogleTest then skips the test
      // body but still runs TearDown, which is why service_ may be null there.
      FAIL() << "cannot start the X server and the test client: " << e.what();
    }
    useDisplay(xServer().display());
  }
  void TearDown() override {
    // The manager goes first, while service_ keeps the counts alive for the wait below.
    manager_.reset();
    // Whatever way the picker ended, its thumbnails stop with its window.
    if (service_) {
      EXPECT_TRUE(service_->counts->waitFor([&] { return service_->counts->running == 0; }))
          << "thumbnail streams still run after the picker closed";
    }
  }

  // May be called again within a test: it replaces the service and the manager with new ones,
  // whose counts start at zero.
  void useDisplay(const std::string& pickerDisplay) {
    service_ = std::make_shared<CountingService>(desktop()->screenCapture, pickerDisplay);
    // A copy of the desktop's services, so that swapping the capture service does not change the
    // shared desktop() that other tests use.
    auto services = std::make_shared<platform::Services>(*desktop());
    services->screenCapture = service_;
    manager_ = manager::ScreenCaptureManager::create(services);
  }

  std::future<PickerAnswer> request() {
    // The promise is shared because a std::function must be copyable and a promise is not. The
    // completion holds the last reference once this method returns, so if it is destroyed
    // uncalled, the future becomes ready with a broken-promise error instead of staying pending.
    auto answer = std::make_shared<std::promise<PickerAnswer>>();
    std::future<PickerAnswer> answered = answer->get_future();
    manager_->selectSourceWithPicker(
        [answer](rt::ErrorRef error, std::optional<rt::Dictionary> result) {
          EXPECT_TRUE(dispatch::isMainThread());
          answer->set_value({std::move(error), std::move(result)});
        });
    return answered;
  }

  // Can be used once per request, as get() empties the future. A request dropped unanswered also
  // counts as ready, and get() then throws std::future_error.
  static PickerAnswer waitForAnswer(std::future<PickerAnswer>& answer) {
    if (answer.wait_for(20s) != std::future_status::ready)
      throw std::runtime_error("the picker request was not answered within 20 s");
    return answer.get();
  }

  // The content as the module lists it, without the picker's own window.
  sc::ShareableContentRef listed() {
    auto listed = std::make_shared<std::promise<sc::ShareableContentRef>>();
    auto listing = listed->get_future();
    desktop()->screenCapture->getShareableContent(
        true, true, [listed](sc::ShareableContentRef content, rt::ErrorRef) {
          listed->set_value(std::move(content));
        });
    if (listing.wait_for(20s) != std::future_status::ready)
      throw std::runtime_error("no shareable content within 20 s");
    return listing.get();
  }

  // Returns the window's number, which the tests expect back as the "id" text when that window is
  // picked.
  std::uint32_t openWindow(const std::string& title, std::uint32_t pattern, int x, int y) {
    harness::WindowSpec wanted;
    wanted.title = title;
    wanted.pattern = pattern;
    wanted.x = x;
    wanted.y = y;
    return client_->open(wanted);
  }

  std::unique_ptr<harness::TestClient> client_;
  std::shared_ptr<CountingService> service_;
  std::shared_ptr<manager::ScreenCaptureManager> manager_;
};

// All three channels must lie within 24 of the expected value: 200 against 224 passes, 200 against
// 225 does not. The slack leaves room for small differences from scaling and drawing.
bool near(const Rgb& seen, const harness::Bgra& expected) {
  return std::abs(seen.r - expected.r) <= 24 && std::abs(seen.g - expected.g) <= 24 &&
         std::abs(seen.b - expected.b) <= 24;
}

// The position found among the titles is also used for the items and thumbnails, which the tests
// take to be in the same order. A missing title throws, so no made-up index is ever used.
std::size_t indexOf(const std::vector<Widget>& titles, const std::string& title) {
  for (std::size_t i = 0; i < titles.size(); ++i)
    if (titles[i].text == title) return i;
  throw std::runtime_error("the picker does not list " + title);
}

TEST_F(GtkPickerTest, ListsWhatTheModuleListsWithLiveThumbnailsAndAClickPicksThatWindow) {
  std::uint32_t red = openWindow("Picker Red", 1, 40, 40);
  std::uint32_t blue = openWindow("Picker Blue", 2, 420, 60);
  auto answer = request();
  waitForActiveWindow("scm-picker");
  sc::ShareableContentRef content = listed();
  // The expected order is the screens, numbered from 1, and then the windows as listed. With two
  // screens the first window is therefore at index 2.
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < content->displays.size(); ++i)
    expected.push_back("Screen " + std::to_string(i + 1));
  // One empty entry per screen keeps this list in step with expected, so the same index means the
  // same entry in both.
  std::vector<std::string> applications(content->displays.size(), "");
  // The picker's own window is left out by its title. A window without a title compares unequal to
  // that text, so it stays in and is expected as "Untitled".
  for (const auto& w : content->windows)
    if (w->title != std::optional<std::string>("Choose what to share")) {
      expected.push_back(w->title.value_or("Untitled"));
      applications.push_back(w->owningApplication ? w->owningApplication->applicationName
                                                  : "Unknown");
    }
  auto titles = waitForWidgets("scm-picker-title", expected.size());
  std::vector<std::string> shown;
  for (auto& t : titles) shown.push_back(t.text);
  EXPECT_EQ(shown, expected);
  auto shownApplications = widgets("scm-picker-application");
  ASSERT_EQ(shownApplications.size(), expected.size());
  // Starts after the screens, whose application text is not checked.
  for (std::size_t i = content->displays.size(); i < expected.size(); ++i)
    EXPECT_EQ(shownApplications[i].text, applications[i]) << expected[i];

  // Each window's thumbnail shows its own colour (the other's would be far off).
  std::size_t redAt = indexOf(titles, "Picker Red"), blueAt = indexOf(titles, "Picker Blue");
  harness::Bgra redColour = harness::pattern::baseColour(1);
  harness::Bgra blueColour = harness::pattern::baseColour(2);
  std::vector<Rgb> centres;
  // Keeps its last reading in centres for the checks after the loop. The size is compared first,
  // because with fewer thumbnails than entries the two indexes could run past the end.
  auto showsColours = [&] {
    centres = imageCentres("scm-picker-thumbnail");
    return centres.size() == expected.size() && near(centres[redAt], redColour) &&
           near(centres[blueAt], blueColour);
  };
  bool coloured = false;
  // Thumbnails fill in over time, so the picture is read again until the colours match or 20 s
  // have passed.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !coloured && std::chrono::steady_clock::now() < deadline;)
    coloured = showsColours();
  ASSERT_TRUE(coloured) << "the thumbnails never showed the windows' colours";
  // Shows that the tolerance tells the two colours apart; otherwise swapped thumbnails would pass
  // too.
  EXPECT_FALSE(near(centres[redAt], blueColour));
  // Looks at started, because the claim is that a stream began for at least as many entries as are
  // listed.
  EXPECT_GE(service_->counts->started, static_cast<int>(expected.size()));

  Widget picker = waitForActiveWindow("scm-picker");
  Frame frame =
      captureDisplayAt(picker.centreX(), picker.centreY(), [](const Frame&) { return true; });
  RecordProperty("screenshot", writeScreenshot(frame, "picker"));

  click(waitForWidgets("scm-picker-item", expected.size()).at(blueAt));
  PickerAnswer picked = waitForAnswer(answer);
  EXPECT_EQ(picked.error, nullptr);
  ASSERT_TRUE(picked.result.has_value());
  EXPECT_EQ(*picked.result, (rt::Dictionary{{"type", "window"}, {"id", std::to_string(blue)}}));
  // With equal numbers the check above could not tell which window was picked.
  EXPECT_NE(red, blue);
  EXPECT_TRUE(service_->counts->waitFor([&] { return service_->counts->running == 0; }));
  EXPECT_TRUE(waitUntilGone("scm-picker"));
}

TEST_F(GtkPickerTest, AClickOnAScreenPicksThatDisplay) {
  auto answer = request();
  waitForActiveWindow("scm-picker");
  sc::ShareableContentRef content = listed();
  ASSERT_GE(content->displays.size(), 2u);
  auto items = waitForWidgets("scm-picker-item", content->displays.size());
  // Takes the second screen, so a picker that merely answered its first entry would fail.
  click(items.at(1));
  PickerAnswer picked = waitForAnswer(answer);
  ASSERT_TRUE(picked.result.has_value());
  EXPECT_EQ(*picked.result,
            (rt::Dictionary{{"type", "display"},
                            {"id", std::to_string(content->displays[1]->displayID)}}));
}

TEST_F(GtkPickerTest, TheKeyboardPicksTheEntryItMovesTo) {
  std::uint32_t red = openWindow("Picker Red", 1, 40, 40);
  auto answer = request();
  waitForActiveWindow("scm-picker");
  auto titles = waitForWidgets("scm-picker-title", 3);
  // The keys below depend on this position: from entry 0, two presses of Right lead to 1 and then
  // 2, and Return picks it.
  ASSERT_EQ(indexOf(titles, "Picker Red"), 2u);  // after the two screens
  // The keyboard starts on the first entry.
  pressKeys("Choose what to share", {"Right", "Right", "Return"});
  PickerAnswer picked = waitForAnswer(answer);
  ASSERT_TRUE(picked.result.has_value());
  EXPECT_EQ(*picked.result, (rt::Dictionary{{"type", "window"}, {"id", std::to_string(red)}}));
}

// One way to cancel. The name becomes the end of the test's name, so GoogleTest allows only
// letters, digits and underscores in it, and no duplicates.
struct CancelCase {
  std::string name;
  std::function<void()> act;
};

class GtkPickerCancelTest : public GtkPickerTest,
                            public ::testing::WithParamInterface<CancelCase> {};

TEST_P(GtkPickerCancelTest, AnswersCancelledAndCloses) {
  openWindow("Picker Red", 1, 40, 40);
  auto answer = request();
  waitForActiveWindow("scm-picker");
  // Waits for an entry as well as the window, so the cancel meets a picker that is already filled.
  waitForWidgets("scm-picker-item", 1);
  GetParam().act();
  PickerAnswer cancelled = waitForAnswer(answer);
  ASSERT_NE(cancelled.error, nullptr);
  EXPECT_EQ(cancelled.error->domain(), "Cancelled");
  EXPECT_EQ(cancelled.error->code(), 2);
  EXPECT_FALSE(cancelled.result.has_value());
  EXPECT_TRUE(waitUntilGone("scm-picker"));
}

// The actions are stored as lambdas because this list is built before any test runs, when no
// picker is open; GetParam().act() runs them later, in the test body.
INSTANTIATE_TEST_SUITE_P(
    Cancels, GtkPickerCancelTest,
    ::testing::Values(CancelCase{"CancelButton",
                                 [] { click(waitForWidgets("scm-picker-cancel", 1).front()); }},
                      CancelCase{"Escape", [] { pressKeys("Choose what to share", {"Escape"}); }},
                      CancelCase{"ClosingTheWindow", [] { closeWindow("Choose what to share"); }}),
    [](const auto& info) { return info.param.name; });

TEST_F(GtkPickerTest, ASecondRequestWhileOpenSharesTheWindowAndOnlyItIsAnswered) {
  std::uint32_t red = openWindow("Picker Red", 1, 40, 40);
  auto first = request();
  waitForActiveWindow("scm-picker");
  auto second = request();
  // One activation per request. Without this wait the window count below could be taken before the
  // second request had any effect.
  ASSERT_TRUE(service_->counts->waitFor([&] { return service_->counts->activations == 2; }));
  // Once the second activation has reached the main thread, there is still one window.
  auto pickers = waitForWidgets("scm-picker", 1);
  std::size_t windows = 0;
  // Counts exact names, so that widgets whose names merely begin with "scm-picker", such as its
  // items, are not taken for windows.
  for (auto& w : pickers) windows += w.name == "scm-picker";
  EXPECT_EQ(windows, 1u);
  auto titles = waitForWidgets("scm-picker-title", 3);
  click(waitForWidgets("scm-picker-item", titles.size()).at(indexOf(titles, "Picker Red")));
  PickerAnswer picked = waitForAnswer(second);
  ASSERT_TRUE(picked.result.has_value());
  EXPECT_EQ(*picked.result, (rt::Dictionary{{"type", "window"}, {"id", std::to_string(red)}}));
  // The replaced request is never answered: the engine let its completion go uncalled when
  // the second one took its place.
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  // The future is ready because its promise was destroyed, not because a value came; a stored
  // answer would make get() return and fail this check.
  EXPECT_THROW(first.get(), std::future_error);
}

TEST_F(GtkPickerTest, APickerThatCannotReachItsDisplayFailsToStartWithAClearError) {
  // Replaces the setup's service before any request, so no picker was made on the real display.
  // The error must name this display, which the search for ":65000" below checks.
  useDisplay(":65000");  // no server there; the toolkit cannot start on it
  auto answer = request();
  PickerAnswer failed = waitForAnswer(answer);
  ASSERT_NE(failed.error, nullptr);
  EXPECT_EQ(failed.error->domain(), "GtkToolkit");
  EXPECT_NE(failed.error->localizedDescription().find(":65000"), std::string::npos)
      << failed.error->localizedDescription();
  EXPECT_FALSE(failed.result.has_value());
}

}  // namespace
}  // namespace scm::gtktest
