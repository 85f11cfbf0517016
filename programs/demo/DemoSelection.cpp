/*
 * Lets the source be chosen in a dialog or in the system picker and returns the outcome as a
 * Chosen. Both ways start the selection asynchronously and keep a future for its result, which
 * leaves the calling thread free to act as the user: wait for the window, take a screenshot, then
 * send keys through xdotool. After that the thread waits for the future, for a shorter time when
 * the demo answers itself. A failure while answering does not end the selection at once; its text
 * is kept and added to the message if no answer comes.
 */
#include "programs/demo/DemoSelection.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "CaptureModule/engine/CaptureActor.h"
#include "CaptureModule/manager/ScreenCaptureManager.h"
#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/capture/ContentFilter.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/runtime/ClassRegistry.h"
#include "CaptureModule/platform/runtime/Error.h"
#include "CaptureModule/platform/tasks/Task.h"
#include "programs/demo/PngWriter.h"
#include "programs/harness/ChildProcess.h"

namespace scm::demo {
namespace {

using namespace std::chrono_literals;

// A person takes a while; the demo answering itself does not.
constexpr auto kPersonBound = std::chrono::minutes(5);
constexpr auto kSelfBound = std::chrono::seconds(30);

// Runs xdotool to its end and returns what it printed; a failed run throws with that output in the
// message. `arguments` must not be empty, since its first entry names the failed command.
std::string xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  harness::ProgramResult result = harness::runProgram(argv);
  if (!result.succeeded())
    throw std::runtime_error("xdotool " + arguments.front() + " failed: " + result.output);
  return result.output;
}

// Focuses the window titled exactly `title` (waiting for it to appear) and types `keys`.
void typeInto(const std::string& title, const std::vector<std::string>& keys) {
  // The name is matched as a regular expression: the anchors demand the whole title, and the title
  // itself goes in unescaped, so it has to be free of special characters.
  std::string found = xdotool({"search", "--sync", "--name", "^" + title + "$"});
  // The search prints one window id per line; the first is used. Without a newline, find() gives
  // npos and the whole text is taken.
  std::string id = found.substr(0, found.find('\n'));
  // The key command below names no window and so types into the focused one; --sync holds it back
  // until this window is active.
  xdotool({"windowactivate", "--sync", id});
  std::vector<std::string> arguments{"key", "--delay", "150", "--clearmodifiers"};
  arguments.insert(arguments.end(), keys.begin(), keys.end());
  xdotool(arguments);
}

void waitForWindow(const std::string& title) {
  xdotool({"search", "--sync", "--name", "^" + title + "$"});
}

// Keeps the latest frame of a display stream.
class LatestFrame final : public sc::StreamOutput, public sc::StreamDelegate {
 public:
  void streamDidOutputSampleBuffer(const sc::StreamRef&, const media::SampleBufferRef& sample,
                                   std::int64_t type) override {
    // Other sample types, samples without an image and other pixel formats are skipped, so the
    // last usable frame stays in place.
    if (type != sc::kStreamOutputScreen || !sample || !sample->imageBuffer()) return;
    const media::PixelBuffer& b = *sample->imageBuffer();
    if (!b.baseAddress() || b.pixelFormatType() != media::kPixelFormat32BGRA) return;
    // Rows may be padded in the buffer, but writeBgraPng() wants them packed. With a width of 100
    // and 448 bytes per row, 400 bytes of each row are copied. The copy is made before the lock is
    // taken, which keeps the lock short.
    std::vector<std::uint8_t> packed(b.width() * b.height() * 4);
    for (std::size_t y = 0; y < b.height(); ++y)
      std::copy_n(b.baseAddress() + y * b.bytesPerRow(), b.width() * 4,
                  packed.data() + y * b.width() * 4);
    std::lock_guard lock(mutex_);
    width_ = b.width();
    height_ = b.height();
    bgra_ = std::move(packed);
  }
  void streamDidStopWithError(const sc::StreamRef&, const rt::ErrorRef&) override {}
  std::string write(const std::string& path) {
    // Held during the whole write, so a frame arriving meanwhile cannot change the size or the
    // pixels.
    std::lock_guard lock(mutex_);
    if (bgra_.empty()) return "no frame arrived";
    return writeBgraPng(path, width_, height_, bgra_);
  }

 private:
  // Guards the three fields below, which the stream's callback fills and write() reads from
  // another thread.
  std::mutex mutex_;
  std::size_t width_ = 0, height_ = 0;
  std::vector<std::uint8_t> bgra_;
};

// Only waits and leaves the result in the future, so the caller can still call get() once; false
// means the bound ran out.
template <typename T>
bool ready(std::future<T>& future, std::chrono::seconds bound) {
  return future.wait_for(bound) == std::future_status::ready;
}

// A screenshot of the first display through the module's own capture service: what the
// display shows after `settle` (a dialog that has drawn itself, thumbnails that have arrived).
void screenshot(const std::string& path, std::chrono::milliseconds settle) {
  auto service = platform::current()->screenCapture;
  // The callback shares ownership of the promise, so it can still deliver safely after this
  // function has given up and thrown. The start and stop promises below follow the same pattern.
  auto listed = std::make_shared<std::promise<sc::ShareableContentRef>>();
  auto listing = listed->get_future();
  service->getShareableContent(true, true, [listed](sc::ShareableContentRef c, rt::ErrorRef) {
    listed->set_value(std::move(c));
  });
  if (!ready(listing, 10s)) throw std::runtime_error("the desktop did not list its displays");
  sc::ShareableContentRef content = listing.get();
  // The listing's error is not passed on; a null content is reported like an empty display list.
  if (!content || content->displays.empty()) throw std::runtime_error("the desktop has no display");
  const auto& display = content->displays.front();
  auto configuration = std::make_shared<sc::StreamConfiguration>();
  configuration->width = display->width;
  configuration->height = display->height;
  // A tenth of a second between frames, so at most ten a second, which is plenty for a still
  // picture.
  configuration->minimumFrameInterval = media::makeTime(1, 10);
  auto frames = std::make_shared<LatestFrame>();
  sc::StreamRef stream = service->makeStream(
      sc::ContentFilter::displayExcludingWindows(display, {}), configuration, frames);
  if (auto error = stream->addStreamOutput(frames, sc::kStreamOutputScreen,
                                           dispatch::makeSerialQueue("demo.screenshot")))
    throw std::runtime_error("cannot capture the display: " + error->localizedDescription());
  auto started = std::make_shared<std::promise<rt::ErrorRef>>();
  auto starting = started->get_future();
  stream->startCapture([started](rt::ErrorRef e) { started->set_value(std::move(e)); });
  if (!ready(starting, 10s)) throw std::runtime_error("the display capture did not start");
  if (auto error = starting.get())
    throw std::runtime_error("the display capture did not start: " + error->localizedDescription());
  // The host's own pause for the picture to settle, not a wait for the module.
  std::this_thread::sleep_for(settle);
  auto stopped = std::make_shared<std::promise<rt::ErrorRef>>();
  auto stopping = stopped->get_future();
  stream->stopCapture([stopped](rt::ErrorRef e) { stopped->set_value(std::move(e)); });
  // The result is ignored on purpose: the frame is already held, and write() locks against one
  // that comes late.
  ready(stopping, 10s);
  std::string error = frames->write(path);
  if (!error.empty()) throw std::runtime_error("cannot write " + path + ": " + error);
}

}  // namespace

Chosen chooseWithDialog(rt::Object& manager, bool answerItself, const std::string& screenshotPath) {
  auto* typed = dynamic_cast<manager::ScreenCaptureManager*>(&manager);
  if (!typed) return {std::nullopt, "the manager is not the module's own"};
  std::shared_ptr<engine::CaptureActor> actor = typed->captureActor();
  // The lambda holds the actor by shared pointer, which keeps it alive while the selection runs,
  // even if this function has timed out and returned.
  auto select = [actor]() -> tasks::Task<engine::CaptureSource> {
    auto selecting = actor->selectSource();
    co_return co_await std::move(selecting);
  };
  // Runs the selection on the actor's strand and returns at once; the future receives either the
  // source or the exception that ended the coroutine.
  std::future<engine::CaptureSource> chosen =
      asio::co_spawn(actor->strand(), std::move(select), asio::use_future);
  std::string problem;
  if (answerItself) {
    try {
      waitForWindow("Select Source to Capture");
      // Taken before any key is sent, because the answer ends the dialog.
      screenshot(screenshotPath, 500ms);
      typeInto("Select Source to Capture", {"Down", "Return"});
    } catch (const std::exception& e) {
      problem = e.what();
    }
  }
  if (!ready(chosen, answerItself ? kSelfBound : kPersonBound))
    return {std::nullopt, "the chooser dialog was not answered" +
                              (problem.empty() ? std::string() : " (" + problem + ")")};
  try {
    // get() rethrows what the selection threw; the handler below turns it into the error text.
    engine::CaptureSource source = chosen.get();
    return {rt::Dictionary{{"type", source.type}, {"id", source.id}}, problem};
  } catch (...) {
    return {std::nullopt, rt::errorFrom(std::current_exception())->localizedDescription()};
  }
}

Chosen chooseWithPicker(rt::Object& manager, bool answerItself, const std::string& screenshotPath) {
  // Shared with the completion, which may run after the wait below has given up. It must run no
  // more than once, as a second set_value() would throw.
  auto answer = std::make_shared<std::promise<Chosen>>();
  auto answered = answer->get_future();
  rt::Block completion = [answer](const std::vector<rt::Value>& args) {
    Chosen chosen;
    // An error in the first argument wins; otherwise the second must be a dictionary, and anything
    // else counts as unusable content.
    if (auto error = args.empty() ? nullptr : args[0].object<const rt::Error>())
      chosen.error = error->localizedDescription();
    else if (const rt::Dictionary* d = args.size() > 1 ? args[1].dictionary() : nullptr)
      chosen.source = *d;
    else
      chosen.error = "the picked content is no window or display";
    answer->set_value(std::move(chosen));
  };
  rt::invoke(manager, "selectSourceWithPickerWithCompletion:", {rt::Value(std::move(completion))});
  std::string problem;
  if (answerItself) {
    try {
      waitForWindow("Choose what to share");
      screenshot(screenshotPath, 1500ms);  // thumbnails come at two frames a second
      typeInto("Choose what to share", {"Right", "Right", "Return"});
    } catch (const std::exception& e) {
      problem = e.what();
    }
  }
  if (!ready(answered, answerItself ? kSelfBound : kPersonBound))
    return {std::nullopt, "the picker was not answered" +
                              (problem.empty() ? std::string() : " (" + problem + ")")};
  return answered.get();
}

}  // namespace scm::demo
