/*
 * Supplies the toolkit tests with a shared X server and desktop, and with ways to read and drive
 * the widgets on it. Reading goes through onMain, which runs a widget search on the main queue and
 * hands back plain copies; the waiting functions repeat such a search until it succeeds or a bound
 * passes. Input takes the opposite way, from outside the toolkit, through xdotool or an X event
 * sent over a separate connection. Screen capture uses the desktop's own stream: frames arrive on
 * a serial queue, and the calling thread waits for the first acceptable one.
 */
#include "tests/platform/gtk/GtkTestDesktop.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "CaptureModule/platform/capture/AsyncCalls.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/gtk/GtkPeripherals.h"
#include "CaptureModule/platform/x11/X11Desktop.h"
#include "programs/demo/PngWriter.h"
#include "programs/harness/ChildProcess.h"

namespace scm::gtktest {
namespace {

// Before any thread exists: no accessibility bus and no settings daemon to look for, so GTK
// starts the same on every machine.
struct QuietToolkit {
  // The final 1 in each call overwrites a value inherited from the caller's environment. The
  // constructor runs during static initialization, ahead of main.
  QuietToolkit() {
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("GTK_THEME", "Adwaita", 1);
    // A locale of the environment that differs from the process's own ("C"), so that a
    // toolkit switching the process to it would show.
    setenv("LC_ALL", "C.UTF-8", 1);
  }
} quietToolkit;

x11::DesktopPeripherals gtkPeripherals(const std::string& display, const std::string& opener) {
  x11::DesktopPeripherals peripherals;
  peripherals.userInterface = gtk::makeUserInterface(display, opener);
  // The display name is captured by value because the factory is called after this function has
  // returned.
  peripherals.makePicker = [display](std::weak_ptr<sc::ScreenCaptureService> service) {
    return gtk::makePicker(std::move(service), display);
  };
  return peripherals;
}

// GTK may return null for a missing label, title or selection, and a std::string must not be built
// from null, so those become empty.
std::string textOf(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
  if (GTK_IS_COMBO_BOX_TEXT(widget)) {
    // This call returns a newly allocated string that the caller must free, unlike the label and
    // title getters below, whose strings stay with the widget.
    gchar* text = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(widget));
    std::string out = text ? text : "";
    g_free(text);
    return out;
  }
  if (GTK_IS_BUTTON(widget)) {
    const gchar* label = gtk_button_get_label(GTK_BUTTON(widget));
    return label ? label : "";
  }
  if (GTK_IS_WINDOW(widget)) {
    const gchar* title = gtk_window_get_title(GTK_WINDOW(widget));
    return title ? title : "";
  }
  return {};
}

// `found` and `handles` run in parallel: entry i of both describes the same widget. The handles
// hold no reference, so they are good only within the main-thread callback that ran the search.
// `prefix` is a view, so its text must outlive the search.
struct Search {
  std::string_view prefix;
  std::vector<Widget> found;
  std::vector<GtkWidget*> handles;
};

void collect(GtkWidget* widget, Search& search);

// Adapts GTK's callback signature to collect, which calls itself through here for the children.
void collectChild(GtkWidget* widget, gpointer data) {
  collect(widget, *static_cast<Search*>(data));
}

void collect(GtkWidget* widget, Search& search) {
  const char* name = gtk_widget_get_name(widget);
  if (name && std::string_view(name).starts_with(search.prefix) && gtk_widget_get_mapped(widget)) {
    Widget w{name, textOf(widget)};
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int ox = 0, oy = 0, wx = 0, wy = 0;
    // The toplevel's screen origin plus the widget's offset inside it gives root coordinates: a
    // window at (300, 200) with a button at (20, 150) puts the button at (320, 350). Without a GDK
    // window the origin stays (0, 0).
    if (GdkWindow* window = gtk_widget_get_window(top)) gdk_window_get_origin(window, &ox, &oy);
    gtk_widget_translate_coordinates(widget, top, 0, 0, &wx, &wy);
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    w.x = ox + wx;
    w.y = oy + wy;
    w.width = allocation.width;
    w.height = allocation.height;
    search.found.push_back(std::move(w));
    search.handles.push_back(widget);
  }
  // Descends even when the widget itself did not match, since a named widget may sit inside
  // unnamed ones. forall also visits a container's internal children, which foreach would leave
  // out.
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), collectChild, &search);
}

// Main thread.
Search find(std::string_view prefix) {
  Search search{prefix, {}, {}};
  // Before GTK has opened a display there are no windows to list. An empty result lets a waiting
  // test start polling before the toolkit is up.
  if (!gdk_display_get_default()) return search;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) collect(GTK_WIDGET(t->data), search);
  // Frees the list only; the windows in it still belong to GTK.
  g_list_free(tops);
  // Reading order (top to bottom, then left to right): containers list their children in an
  // order of their own (a grid, last added first).
  std::vector<std::size_t> order(search.found.size());
  // Sorts indices rather than the entries, so that one order can be applied to both parallel
  // vectors. Widgets at (400, 350), (320, 350) and (300, 210) come out as indices 2, 1, 0; those
  // at the same position keep the order in which they were collected.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Widget &wa = search.found[a], &wb = search.found[b];
    return std::pair(wa.y, wa.x) < std::pair(wb.y, wb.x);
  });
  Search sorted{prefix, {}, {}};
  for (std::size_t i : order) {
    sorted.found.push_back(search.found[i]);
    sorted.handles.push_back(search.handles[i]);
  }
  return sorted;
}

// xdotool treats the name as a regular expression, so the anchors demand the whole title, and
// characters special to a pattern keep that meaning. `--sync` waits for a match to appear. Ids are
// printed one per line, and the first is taken.
std::string firstWindowId(const std::string& title) {
  harness::ProgramResult found = harness::runProgram(
      {"xdotool", "search", "--sync", "--name", "^" + title + "$"}, xServer().environment());
  if (!found.succeeded())
    throw std::runtime_error("no window titled " + title + ": " + found.output);
  return found.output.substr(0, found.output.find('\n'));
}

}  // namespace

// Started on first use. If the constructor throws, the static stays uninitialized and the next
// call tries again.
harness::XServer& xServer() {
  static harness::XServer server;
  return server;
}

std::shared_ptr<platform::Services> desktop() {
  // The initializer calls xServer(), so the server is complete before the desktop is, and at exit
  // the desktop is destroyed first.
  static std::shared_ptr<platform::Services> services =
      x11::openDesktop(xServer().display(), gtkPeripherals(xServer().display(), "xdg-open"));
  return services;
}

// Makes a new desktop on every call, unlike desktop(), because the opener is fixed when the user
// interface is made.
std::shared_ptr<platform::Services> desktopWithOpener(const std::string& opener) {
  return x11::openDesktop(xServer().display(), gtkPeripherals(xServer().display(), opener));
}

// Must be called off the main thread, which would otherwise be blocked waiting for work queued to
// itself. Fulfilling the promise after `work` means that whatever the work wrote through its
// captures can be read once this returns.
void onMain(std::function<void()> work) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  dispatch::mainQueue().async([work = std::move(work), done] {
    work();
    done->set_value();
  });
  if (finished.wait_for(20s) != std::future_status::ready)
    throw std::runtime_error("the main thread did not run the test's work within 20 s");
}

std::vector<Widget> widgets(std::string_view prefix) {
  std::vector<Widget> out;
  // Only the copied descriptions leave the main thread; the raw handles are dropped here.
  onMain([&] { out = find(prefix).found; });
  return out;
}

// The condition is checked before the deadline, so it runs at least once even with a bound of
// zero. Each check is a separate trip through the main queue, which leaves the main thread free to
// handle events in between.
bool waitOnMain(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (true) {
    bool holds = false;
    onMain([&] { holds = condition(); });
    if (holds) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
}

std::vector<Widget> waitForWidgets(std::string_view prefix, std::size_t count,
                                   std::chrono::milliseconds bound) {
  std::vector<Widget> found;
  bool ok = waitOnMain(
      [&] {
        // Overwritten on every attempt, so a timeout reports how many widgets the last attempt
        // saw.
        found = find(prefix).found;
        return found.size() >= count;
      },
      bound);
  if (!ok)
    throw std::runtime_error("only " + std::to_string(found.size()) + " widgets named " +
                             std::string(prefix) + "… appeared, not " + std::to_string(count));
  return found;
}

bool waitUntilGone(std::string_view prefix, std::chrono::milliseconds bound) {
  return waitOnMain([&] { return find(prefix).found.empty(); }, bound);
}

Widget waitForActiveWindow(std::string_view name, std::chrono::milliseconds bound) {
  Widget out;
  bool ok = waitOnMain(
      [&] {
        // The name is matched as a prefix, so "scm-alert" also finds "scm-alert-message" and the
        // buttons. The window test below filters those out.
        Search search = find(name);
        for (std::size_t i = 0; i < search.handles.size(); ++i)
          if (GTK_IS_WINDOW(search.handles[i]) &&
              gtk_window_is_active(GTK_WINDOW(search.handles[i]))) {
            out = search.found[i];
            return true;
          }
        return false;
      },
      bound);
  if (!ok) throw std::runtime_error("the window " + std::string(name) + " never got the focus");
  return out;
}

std::vector<Rgb> imageCentres(std::string_view name) {
  std::vector<Rgb> out;
  onMain([&] {
    for (GtkWidget* widget : find(name).handles) {
      if (!GTK_IS_IMAGE(widget) ||
          gtk_image_get_storage_type(GTK_IMAGE(widget)) != GTK_IMAGE_PIXBUF) {
        // Keeps the image's place in the result, so the other entries still line up with their
        // widgets. No real pixel has the value -1.
        out.push_back({-1, -1, -1});
        continue;
      }
      GdkPixbuf* pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(widget));
      int channels = gdk_pixbuf_get_n_channels(pixbuf);
      // Steps down half the rows, then right half the columns. For 32 by 32 pixels with 4 channels
      // and a row stride of 128, that is 16 * 128 + 16 * 4 = 2112 bytes. The halving comes first,
      // so an odd size still lands on the start of a pixel.
      const guchar* p = gdk_pixbuf_read_pixels(pixbuf) +
                        gdk_pixbuf_get_height(pixbuf) / 2 * gdk_pixbuf_get_rowstride(pixbuf) +
                        gdk_pixbuf_get_width(pixbuf) / 2 * channels;
      out.push_back({p[0], p[1], p[2]});
    }
  });
  return out;
}

std::vector<std::string> popUpTitles(std::string_view name) {
  std::vector<std::string> titles;
  onMain([&] {
    Search search = find(name);
    // Leaves the list empty when nothing matches or the first match is not a combo box, so callers
    // see no titles rather than an error.
    if (search.handles.empty() || !GTK_IS_COMBO_BOX(search.handles.front())) return;
    GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(search.handles.front()));
    GtkTreeIter iter;
    for (gboolean more = gtk_tree_model_get_iter_first(model, &iter); more;
         more = gtk_tree_model_iter_next(model, &iter)) {
      gchar* text = nullptr;
      // Reads column 0 as a newly allocated copy, which is why it is freed below; -1 ends the
      // argument list.
      gtk_tree_model_get(model, &iter, 0, &text, -1);
      titles.emplace_back(text ? text : "");
      g_free(text);
    }
  });
  return titles;
}

// Needs at least one argument, since the error message names the first.
void xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  harness::ProgramResult result = harness::runProgram(argv, xServer().environment());
  if (!result.succeeded())
    throw std::runtime_error("xdotool " + arguments.front() + " failed: " +
                             harness::describeWaitStatus(result.status) + ": " + result.output);
}

// Uses the position stored in `widget`, so the widget must not have moved since it was read. One
// xdotool run does both steps, and `--sync` makes the click wait for the pointer to arrive.
void click(const Widget& widget) {
  xdotool({"mousemove", "--sync", std::to_string(widget.centreX()),
           std::to_string(widget.centreY()), "click", "1"});
}

void pressKeys(const std::string& title, const std::vector<std::string>& keys) {
  std::string id = firstWindowId(title);
  // The keys are sent without a window id and so go to whichever window has the focus. Activation
  // must therefore be complete before they are typed.
  xdotool({"windowactivate", "--sync", id});
  std::vector<std::string> arguments{"key", "--clearmodifiers"};
  arguments.insert(arguments.end(), keys.begin(), keys.end());
  xdotool(arguments);
}

void closeWindow(const std::string& title) {
  auto window = static_cast<xcb_window_t>(std::stoul(firstWindowId(title)));
  xcb_connection_t* connection = xcb_connect(xServer().display().c_str(), nullptr);
  // xcb_connect returns an object even on failure, and it still has to be released with
  // xcb_disconnect.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    throw std::runtime_error("cannot connect to " + xServer().display());
  }
  // The 0 asks the server to create the atom if it does not exist yet. A failed request gives
  // XCB_ATOM_NONE, and free accepts the null reply.
  auto atom = [connection](const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(strlen(name)), name),
        nullptr);
    xcb_atom_t out = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return out;
  };
  // Zeroed first, so the data words not set below are sent as 0. The protocol message is a
  // WM_PROTOCOLS event in 32-bit units, with the requested protocol in word 0 and a timestamp in
  // word 1.
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the event to the client that created the window.
  xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&event));
  xcb_flush(connection);
  // Waiting for a reply proves that the server has processed the earlier event before the
  // connection closes. The reply itself is not used.
  free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  xcb_disconnect(connection);
}

namespace {

// Keeps the frames a display stream delivers until one is accepted.
class FrameCatcher final : public sc::StreamOutput, public sc::StreamDelegate {
 public:
  // `shape` carries the display's origin into every frame; the size and pixels are filled in from
  // each sample.
  FrameCatcher(Frame shape, std::function<bool(const Frame&)> accept)
      : shape_(std::move(shape)), accept_(std::move(accept)) {}
  void streamDidOutputSampleBuffer(const sc::StreamRef&, const media::SampleBufferRef& sample,
                                   std::int64_t type) override {
    if (type != sc::kStreamOutputScreen || !sample || !sample->imageBuffer()) return;
    const media::PixelBuffer& buffer = *sample->imageBuffer();
    if (!buffer.baseAddress()) return;
    Frame frame = shape_;
    frame.width = static_cast<int>(buffer.width());
    frame.height = static_cast<int>(buffer.height());
    frame.bgra.resize(buffer.width() * buffer.height() * 4);
    // Copies row by row because the buffer's rows may be padded: at 100 pixels wide with 448 bytes
    // per row, 400 are copied and 48 skipped. The resulting frame is tightly packed, as the tests'
    // pixel arithmetic expects.
    for (std::size_t y = 0; y < buffer.height(); ++y)
      std::copy_n(buffer.baseAddress() + y * buffer.bytesPerRow(), buffer.width() * 4,
                  frame.bgra.data() + y * buffer.width() * 4);
    std::lock_guard lock(mutex_);
    // `accept_` runs under the lock, so it must not call wait. Once one frame is accepted, later
    // ones are dropped without being examined.
    if (accepted_ || !accept_(frame)) return;
    accepted_ = std::move(frame);
    changed_.notify_all();
  }
  void streamDidStopWithError(const sc::StreamRef&, const rt::ErrorRef&) override {}
  std::optional<Frame> wait(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The predicate also covers a frame accepted before the wait began. On timeout the result is
    // an empty optional.
    changed_.wait_for(lock, bound, [&] { return accepted_.has_value(); });
    return accepted_;
  }

 private:
  const Frame shape_;
  const std::function<bool(const Frame&)> accept_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Frame> accepted_;
};

template <typename T>
T waitFor(std::future<T>& future, const char* what) {
  if (future.wait_for(20s) != std::future_status::ready)
    throw std::runtime_error(std::string(what) + " did not complete within 20 s");
  return future.get();
}

}  // namespace

Frame captureDisplayAt(int x, int y, const std::function<bool(const Frame&)>& accept) {
  auto service = desktop()->screenCapture;
  // (Promises are shared with the callbacks: a bound that passes must not leave them dangling.)
  auto listed = std::make_shared<std::promise<sc::ShareableContentRef>>();
  std::future<sc::ShareableContentRef> listing = listed->get_future();
  service->getShareableContent(true, true, [listed](sc::ShareableContentRef content, rt::ErrorRef) {
    listed->set_value(std::move(content));
  });
  sc::ShareableContentRef content = waitFor(listing, "the shareable content");
  if (!content) throw std::runtime_error("the desktop listed no content");
  sc::DisplayRef display;
  // The right and bottom edges are exclusive, so with displays at 0 to 1280 and 1280 to 2560, x
  // 1280 belongs to the second. Where displays overlap, the last one listed wins.
  for (const auto& d : content->displays)
    if (x >= d->frame.x && x < d->frame.x + d->frame.width && y >= d->frame.y &&
        y < d->frame.y + d->frame.height)
      display = d;
  if (!display) throw std::runtime_error("no display holds the point");
  auto configuration = std::make_shared<sc::StreamConfiguration>();
  configuration->width = display->width;
  configuration->height = display->height;
  configuration->showsCursor = false;
  Frame shape;
  shape.originX = static_cast<int>(display->frame.x);
  shape.originY = static_cast<int>(display->frame.y);
  // One object serves as both the stream's delegate and its output, and stays shared with this
  // function so that the frame can be collected.
  auto catcher = std::make_shared<FrameCatcher>(shape, accept);
  sc::StreamRef stream = service->makeStream(
      sc::ContentFilter::displayExcludingWindows(display, {}), configuration, catcher);
  // Attached before the start, so that the first frames delivered have somewhere to go.
  if (auto error = stream->addStreamOutput(catcher, sc::kStreamOutputScreen,
                                           dispatch::makeSerialQueue("gtk-test.frames")))
    throw std::runtime_error("cannot add the frame output: " + error->description());
  auto started = std::make_shared<std::promise<rt::ErrorRef>>();
  std::future<rt::ErrorRef> starting = started->get_future();
  stream->startCapture([started](rt::ErrorRef error) { started->set_value(std::move(error)); });
  if (auto error = waitFor(starting, "the display stream's start"))
    throw std::runtime_error("the display stream did not start: " + error->description());
  // A missing frame is not reported until the stream has been stopped, so a timeout does not leave
  // the capture running for later tests.
  std::optional<Frame> frame = catcher->wait(20s);
  auto stopped = std::make_shared<std::promise<rt::ErrorRef>>();
  std::future<rt::ErrorRef> stopping = stopped->get_future();
  stream->stopCapture([stopped](rt::ErrorRef error) { stopped->set_value(std::move(error)); });
  waitFor(stopping, "the display stream's stop");
  if (!frame) throw std::runtime_error("no frame of the display showed what was expected");
  return *frame;
}

std::string writeScreenshot(const Frame& frame, const std::string& name) {
  // Resolves the running program's own path, so the picture lands beside it whatever the working
  // directory is.
  std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  std::string path = (folder / (name + ".png")).string();
  std::string error = demo::writeBgraPng(path, static_cast<std::size_t>(frame.width),
                                         static_cast<std::size_t>(frame.height), frame.bgra);
  if (!error.empty()) throw std::runtime_error("cannot write " + path + ": " + error);
  return path;
}

}  // namespace scm::gtktest
