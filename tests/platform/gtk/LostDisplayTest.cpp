// The toolkit's display dies while a dialog or the picker is shown: the process lives on, the
// open request gets its cancel answer once, its thumbnails stop, and later requests answer at
// once without the toolkit.
//
// Each test kills the process's one X server (GTK serves one display per process), so each
// needs a process of its own, as ctest gives it; run together in one process, whatever runs
// after the first of them finds the display already gone.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/gtk/GtkPeripherals.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/system/UserInterface.h"
#include "tests/platform/gtk/GtkTestDesktop.h"

// A namespace of its own: the folder's files may be compiled as one unit.
namespace scm::gtktest::lostdisplay {
namespace {

constexpr std::int64_t kCancelAnswer = sys::kAlertFirstButtonReturn + 1;

std::shared_ptr<sys::Alert> chooserAlert() {
  auto alert = std::make_shared<sys::Alert>();
  alert->messageText = "Select Source to Capture";
  alert->informativeText = "Choose a screen, window, or application";
  alert->accessoryView = std::make_shared<sys::PopUpButton>(sys::Rect{0, 0, 400, 24}, false);
  alert->accessoryView->addItemsWithTitles({"Screen 1", "Screen 2"});
  alert->addButtonWithTitle("Select");
  alert->addButtonWithTitle("Cancel");
  return alert;
}

// Runs the dialog from a thread of the test (it goes to the main thread and waits there).
std::future<std::int64_t> runDialog(std::shared_ptr<sys::Alert> alert) {
  auto answer = std::make_shared<std::promise<std::int64_t>>();
  std::future<std::int64_t> answered = answer->get_future();
  std::thread([alert, answer, ui = desktop()->userInterface] {
    answer->set_value(ui->runModal(*alert));
  }).detach();
  return answered;
}

template <typename T>
T waitFor(std::future<T>& future, const char* what) {
  if (future.wait_for(20s) != std::future_status::ready)
    throw std::runtime_error(std::string(what) + " within 20 s");
  return future.get();
}

bool logged(const rt::CapturedLog& log, std::string_view part) {
  for (const auto& entry : log.entries())
    if (entry.find(part) != std::string::npos) return true;
  return false;
}

void startServer() { xServer().display(); }

TEST(GtkLostDisplayTest, ADialogShownWhenTheDisplayDiesAnswersCancelAndSoDoLaterOnes) {
  try {
    startServer();
  } catch (const std::exception& e) {
    FAIL() << "cannot start the X server: " << e.what();
  }
  rt::CapturedLog log;
  auto alert = chooserAlert();
  auto answer = runDialog(alert);
  waitForActiveWindow("scm-alert");
  waitForWidgets("scm-alert-button-", 2);

  xServer().killServer();
  EXPECT_EQ(waitFor(answer, "the dialog gave no answer after its display died"), kCancelAnswer);
  EXPECT_EQ(alert->accessoryView->indexOfSelectedItem(), 0);
  EXPECT_TRUE(logged(log, "The dialog \"Select Source to Capture\" is cancelled"));
  EXPECT_TRUE(logged(log, "was lost"));

  // A later dialog, asked for on the main thread and from another, answers at once.
  log.clear();
  std::int64_t onMainAnswer = 0;
  onMain([&onMainAnswer] { onMainAnswer = desktop()->userInterface->runModal(*chooserAlert()); });
  EXPECT_EQ(onMainAnswer, kCancelAnswer);
  auto later = runDialog(chooserAlert());
  EXPECT_EQ(waitFor(later, "a dialog after the display died gave no answer"), kCancelAnswer);
  EXPECT_TRUE(logged(log, "cannot be shown, so it is cancelled"));
}

TEST(GtkLostDisplayTest, ADialogAfterTheDisplayDiedWhileNoneWasShownAnswersCancel) {
  try {
    startServer();
  } catch (const std::exception& e) {
    FAIL() << "cannot start the X server: " << e.what();
  }
  auto first = runDialog(chooserAlert());
  waitForActiveWindow("scm-alert");
  pressKeys("Select Source to Capture", {"Escape"});
  ASSERT_EQ(waitFor(first, "the first dialog gave no answer"), kCancelAnswer);
  ASSERT_TRUE(waitUntilGone("scm-alert"));

  // Nothing of the toolkit runs now; the next dialog is the first to meet the dead connection.
  xServer().killServer();
  rt::CapturedLog log;
  auto later = runDialog(chooserAlert());
  EXPECT_EQ(waitFor(later, "a dialog after the display died gave no answer"), kCancelAnswer);
  EXPECT_TRUE(logged(log, "was lost"));
  auto again = runDialog(chooserAlert());
  EXPECT_EQ(waitFor(again, "a second dialog after the display died gave no answer"), kCancelAnswer);
}

// Counts the thumbnail streams that run: started and not yet stopped.
class RunningStreams {
 public:
  void change(int by) {
    std::lock_guard lock(mutex_);
    running_ += by;
    changed_.notify_all();
  }
  bool waitFor(const std::function<bool(int)>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return condition(running_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;  // under mutex_
};

class CountedStream final : public sc::Stream {
 public:
  CountedStream(sc::StreamRef inner, std::shared_ptr<RunningStreams> running)
      : inner_(std::move(inner)), running_(std::move(running)) {}
  rt::ErrorRef addStreamOutput(std::shared_ptr<sc::StreamOutput> output, std::int64_t type,
                               std::shared_ptr<dispatch::Queue> queue) override {
    return inner_->addStreamOutput(std::move(output), type, std::move(queue));
  }
  void startCapture(std::function<void(rt::ErrorRef)> completion) override {
    inner_->startCapture([running = running_, completion](rt::ErrorRef error) {
      if (!error) running->change(1);
      completion(error);
    });
  }
  void stopCapture(std::function<void(rt::ErrorRef)> completion) override {
    inner_->stopCapture([running = running_, completion](rt::ErrorRef error) {
      running->change(-1);
      completion(error);
    });
  }

 private:
  sc::StreamRef inner_;
  std::shared_ptr<RunningStreams> running_;
};

// The desktop's capture service with a picker of its own whose thumbnail streams are counted.
class CountingService final : public sc::ScreenCaptureService,
                              public std::enable_shared_from_this<CountingService> {
 public:
  explicit CountingService(std::shared_ptr<sc::ScreenCaptureService> inner)
      : inner_(std::move(inner)) {}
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
    return std::make_shared<CountedStream>(
        inner_->makeStream(std::move(filter), std::move(configuration), std::move(delegate)),
        running);
  }
  std::shared_ptr<sc::ContentSharingPicker> sharedPicker() override {
    std::lock_guard lock(mutex_);
    if (!picker_) picker_ = gtk::makePicker(weak_from_this(), xServer().display());
    return picker_;
  }

  const std::shared_ptr<RunningStreams> running = std::make_shared<RunningStreams>();

 private:
  std::shared_ptr<sc::ScreenCaptureService> inner_;
  std::mutex mutex_;
  std::shared_ptr<sc::ContentSharingPicker> picker_;
};

struct PickerAnswer {
  rt::ErrorRef error;
  std::optional<rt::Dictionary> result;
};

// One picker request; `calls` counts how often its completion ran.
std::future<PickerAnswer> request(manager::ScreenCaptureManager& manager,
                                  std::shared_ptr<std::atomic<int>> calls) {
  auto answer = std::make_shared<std::promise<PickerAnswer>>();
  std::future<PickerAnswer> answered = answer->get_future();
  manager.selectSourceWithPicker(
      [answer, calls](rt::ErrorRef error, std::optional<rt::Dictionary> result) {
        EXPECT_TRUE(dispatch::isMainThread());
        if (calls->fetch_add(1) == 0) answer->set_value({std::move(error), std::move(result)});
      });
  return answered;
}

TEST(GtkLostDisplayTest, AnOpenPickerWhoseDisplayDiesCancelsOnceAndStopsItsThumbnails) {
  try {
    startServer();
  } catch (const std::exception& e) {
    FAIL() << "cannot start the X server: " << e.what();
  }
  auto service = std::make_shared<CountingService>(desktop()->screenCapture);
  auto services = std::make_shared<platform::Services>(*desktop());
  services->screenCapture = service;
  auto manager = manager::ScreenCaptureManager::create(services);
  rt::CapturedLog log;

  auto calls = std::make_shared<std::atomic<int>>(0);
  auto answer = request(*manager, calls);
  waitForActiveWindow("scm-picker");
  waitForWidgets("scm-picker-item", 1);
  ASSERT_TRUE(service->running->waitFor([](int running) { return running > 0; }))
      << "no thumbnail stream started";

  xServer().killServer();
  PickerAnswer cancelled = waitFor(answer, "the picker was not answered after its display died");
  ASSERT_NE(cancelled.error, nullptr);
  EXPECT_EQ(cancelled.error->domain(), "Cancelled");
  EXPECT_EQ(cancelled.error->code(), 2);
  EXPECT_FALSE(cancelled.result.has_value());
  EXPECT_TRUE(logged(log, "The picker is cancelled"));
  EXPECT_TRUE(service->running->waitFor([](int running) { return running == 0; }))
      << "thumbnail streams still run after the picker's display died";

  // A later request fails to start at once, saying why.
  auto laterCalls = std::make_shared<std::atomic<int>>(0);
  auto later = request(*manager, laterCalls);
  PickerAnswer failed = waitFor(later, "a picker request after the display died was not answered");
  ASSERT_NE(failed.error, nullptr);
  EXPECT_EQ(failed.error->domain(), "GtkToolkit");
  EXPECT_NE(failed.error->localizedDescription().find("was lost"), std::string::npos)
      << failed.error->localizedDescription();
  EXPECT_FALSE(failed.result.has_value());
  // Both answers went out on the main queue, which still runs; each exactly once.
  onMain([] {});
  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(laterCalls->load(), 1);
}

}  // namespace
}  // namespace scm::gtktest::lostdisplay
