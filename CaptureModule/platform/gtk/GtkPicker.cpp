// The shared content-sharing picker as a GTK window.
//
// Threads: observers and the active switch are guarded by a mutex and may be used from any
// thread; everything that touches GTK (the window, its items, the thumbnails' images) runs on
// the main thread, reached through the main queue. Observers are called on the main thread
// with no lock held, so they may remove themselves and switch the picker off from inside.
//
// While its window is open the picker keeps one main-queue item running the shared GTK loop
// (Toolkit.h). Each item's thumbnail is a stream of the service itself at a low rate and a
// small size; a window generation number tells late frames of a closed window apart, and
// every stream is stopped when the window closes.
//
// A lost display (DisplayLoss.h) ends the open window without GTK: its streams stop, its widgets
// are left to the dead connection, and the observers hear a cancel, as when the user closes the
// window, so that the picker ends inactive and unobserved. A request whose window was not yet
// shown, and every request after the loss, fails to start with the toolkit's error instead.
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "CaptureModule/platform/capture/PickerObservers.h"
#include "CaptureModule/platform/dispatch/Queue.h"
#include "CaptureModule/platform/gtk/DisplayLoss.h"
#include "CaptureModule/platform/gtk/GtkPeripherals.h"
#include "CaptureModule/platform/gtk/Toolkit.h"
#include "CaptureModule/platform/runtime/Log.h"

namespace scm::gtk {
namespace {

constexpr const char* kPickerTitle = "Choose what to share";
constexpr int kThumbnailWidth = 192;
constexpr int kThumbnailHeight = 120;
constexpr int kColumns = 4;

// A copied frame, tightly packed RGB.
struct ThumbnailImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// Converts a BGRA frame (any stride) to packed RGB; nothing for other formats.
std::optional<ThumbnailImage> copyThumbnail(const media::PixelBuffer& buffer) {
  if (buffer.pixelFormatType() != media::kPixelFormat32BGRA || buffer.isPlanar()) return {};
  const std::uint8_t* base = buffer.baseAddress();
  std::size_t w = buffer.width(), h = buffer.height(), stride = buffer.bytesPerRow();
  if (!base || w == 0 || h == 0 || stride < w * 4 || buffer.dataSize() < stride * (h - 1) + w * 4)
    return {};
  ThumbnailImage image{static_cast<int>(w), static_cast<int>(h), {}};
  image.rgb.resize(w * h * 3);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = base + y * stride;
    std::uint8_t* out = image.rgb.data() + y * w * 3;
    for (std::size_t x = 0; x < w; ++x) {
      out[x * 3] = row[x * 4 + 2];
      out[x * 3 + 1] = row[x * 4 + 1];
      out[x * 3 + 2] = row[x * 4];
    }
  }
  return image;
}

// The thumbnail size for a source: within kThumbnailWidth × kThumbnailHeight, its aspect kept.
std::pair<std::int64_t, std::int64_t> thumbnailSize(double width, double height) {
  if (width <= 0 || height <= 0) return {kThumbnailWidth, kThumbnailHeight};
  double scale = std::min(kThumbnailWidth / width, kThumbnailHeight / height);
  auto even = [](double v) { return std::max<std::int64_t>(2, static_cast<std::int64_t>(v) & ~1); };
  return {even(width * scale), even(height * scale)};
}

class GtkPicker;

// One item's thumbnail stream: receives frames on its own serial queue, copies them and hands
// them to the picker on the main queue.
class Thumbnail final : public sc::StreamOutput, public sc::StreamDelegate {
 public:
  Thumbnail(std::weak_ptr<GtkPicker> picker, std::uint64_t generation, std::size_t index)
      : picker_(std::move(picker)), generation_(generation), index_(index) {}
  void streamDidOutputSampleBuffer(const sc::StreamRef&, const media::SampleBufferRef& sample,
                                   std::int64_t type) override;
  void streamDidStopWithError(const sc::StreamRef&, const rt::ErrorRef&) override {}

  sc::StreamRef stream;  // set on the main thread before the stream starts; read there only

 private:
  std::weak_ptr<GtkPicker> picker_;
  std::uint64_t generation_;
  std::size_t index_;
};

// One entry of the window: what choosing it gives, and its thumbnail image.
struct Item {
  sc::ContentFilterRef filter;
  GtkWidget* button = nullptr;
  GtkWidget* image = nullptr;
  std::shared_ptr<Thumbnail> thumbnail;
};

class GtkPicker final : public sc::ContentSharingPicker {
 public:
  GtkPicker(std::weak_ptr<sc::ScreenCaptureService> service, std::string displayName)
      : service_(std::move(service)), displayName_(std::move(displayName)) {}

  void addObserver(std::weak_ptr<sc::ContentSharingPickerObserver> observer) override {
    observers_.add(std::move(observer));
  }

  void removeObserver(const sc::ContentSharingPickerObserver* observer) override {
    observers_.remove(observer);
  }

  // Switching on shows the window (or brings the open one forward: a second request shares
  // it); switching off closes it. Both happen on the main queue, after this returns.
  void setActive(bool active) override {
    {
      std::lock_guard lock(mutex_);
      active_ = active;
    }
    std::weak_ptr<GtkPicker> weak = self();
    dispatch::mainQueue().async([weak, active] {
      if (auto picker = weak.lock()) active ? picker->present() : picker->close();
    });
  }

  bool isActive() const override {
    std::lock_guard lock(mutex_);
    return active_;
  }

  // Main thread: a frame of item `index` of window `generation`.
  void showThumbnail(std::uint64_t generation, std::size_t index, const ThumbnailImage& image);

 private:
  std::shared_ptr<GtkPicker> self() {
    return std::static_pointer_cast<GtkPicker>(shared_from_this());
  }
  std::vector<std::shared_ptr<sc::ContentSharingPickerObserver>> liveObservers() const {
    std::vector<std::shared_ptr<sc::ContentSharingPickerObserver>> out;
    for (auto& o : observers_.snapshot())
      if (auto live = o.lock()) out.push_back(std::move(live));
    return out;
  }

  // Main thread only, from here on.
  void present();
  void buildWindow();
  void close();
  void failStart(const rt::ErrorRef& error);
  void populate(std::uint64_t generation, const sc::ShareableContentRef& content,
                const rt::ErrorRef& error);
  void addItem(std::size_t index, sc::ContentFilterRef filter, const std::string& title,
               const std::string& application, double width, double height);
  void choose(std::size_t index);
  void cancelByUser();
  void loseDisplay();

  static void onItemClicked(GtkButton* button, gpointer data);
  static void onCancelClicked(GtkButton*, gpointer data);
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data);
  static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data);

  const std::weak_ptr<sc::ScreenCaptureService> service_;
  const std::string displayName_;

  sc::PickerObservers observers_;
  mutable std::mutex mutex_;
  bool active_ = false;  // under mutex_

  // Main thread only.
  GtkWidget* window_ = nullptr;
  GtkWidget* grid_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* cancel_ = nullptr;
  std::vector<Item> items_;
  std::uint64_t generation_ = 0;
  bool opening_ = false;   // the listing for a window to come is under way
  bool answered_ = false;  // the open window has had its choice or cancel
  bool loopRunning_ = false;
  std::shared_ptr<dispatch::Queue> thumbnailQueue_ =
      dispatch::makeSerialQueue("ScreenCaptureManager.PickerThumbnails");
};

void Thumbnail::streamDidOutputSampleBuffer(const sc::StreamRef&,
                                            const media::SampleBufferRef& sample,
                                            std::int64_t type) {
  if (type != sc::kStreamOutputScreen || !sample || !sample->imageBuffer()) return;
  std::optional<ThumbnailImage> image = copyThumbnail(*sample->imageBuffer());
  if (!image) return;
  dispatch::mainQueue().async(
      [picker = picker_, generation = generation_, index = index_, image = std::move(*image)] {
        if (auto live = picker.lock()) live->showThumbnail(generation, index, image);
      });
}

void GtkPicker::present() {
  if (window_) {
    if (startToolkit(displayName_)) return loseDisplay();
    gtk_window_present(GTK_WINDOW(window_));
    return;
  }
  if (opening_) return;
  if (rt::ErrorRef error = startToolkit(displayName_)) return failStart(error);
  std::shared_ptr<sc::ScreenCaptureService> service = service_.lock();
  if (!service)
    return failStart(
        rt::makeError(std::string(kErrorDomain), 3, "The picker's screen-capture service is gone"));
  // The window is built once the content is known, so it appears whole and keeps its layout.
  opening_ = true;
  ++generation_;
  answered_ = false;
  // The same listing as the module's own (desktop windows left out, on-screen windows only).
  std::weak_ptr<GtkPicker> weak = self();
  std::uint64_t generation = generation_;
  service->getShareableContent(
      true, true, [weak, generation](sc::ShareableContentRef content, rt::ErrorRef error) {
        dispatch::mainQueue().async([weak, generation, content, error] {
          if (auto picker = weak.lock()) picker->populate(generation, content, error);
        });
      });
}

void GtkPicker::buildWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, "scm-picker");
  gtk_window_set_title(GTK_WINDOW(window_), kPickerTitle);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  gtk_container_set_border_width(GTK_CONTAINER(window_), 12);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  status_ = gtk_label_new("");
  gtk_widget_set_name(status_, "scm-picker-status");
  gtk_label_set_xalign(GTK_LABEL(status_), 0.0F);
  gtk_box_pack_start(GTK_BOX(box), status_, FALSE, FALSE, 0);
  GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scrolled), TRUE);
  gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), 560);
  grid_ = gtk_grid_new();
  gtk_widget_set_name(grid_, "scm-picker-grid");
  gtk_grid_set_row_spacing(GTK_GRID(grid_), 8);
  gtk_grid_set_column_spacing(GTK_GRID(grid_), 8);
  gtk_container_add(GTK_CONTAINER(scrolled), grid_);
  gtk_box_pack_start(GTK_BOX(box), scrolled, TRUE, TRUE, 0);
  GtkWidget* buttons = gtk_button_box_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), GTK_BUTTONBOX_END);
  cancel_ = gtk_button_new_with_label("Cancel");
  gtk_widget_set_name(cancel_, "scm-picker-cancel");
  gtk_container_add(GTK_CONTAINER(buttons), cancel_);
  gtk_box_pack_start(GTK_BOX(box), buttons, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box);
  g_signal_connect(cancel_, "clicked", G_CALLBACK(onCancelClicked), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKeyPress), this);
}

void GtkPicker::failStart(const rt::ErrorRef& error) {
  for (auto& observer : liveObservers()) observer->contentSharingPickerStartDidFail(error);
}

void GtkPicker::populate(std::uint64_t generation, const sc::ShareableContentRef& content,
                         const rt::ErrorRef& error) {
  if (!opening_ || generation != generation_) return;
  opening_ = false;
  if (!content) {
    return failStart(
        error ? error
              : rt::makeError(std::string(kErrorDomain), 4, "The picker got no shareable content"));
  }
  if (rt::ErrorRef lost = startToolkit(displayName_)) return failStart(lost);
  buildWindow();
  std::size_t index = 0;
  for (std::size_t i = 0; i < content->displays.size(); ++i) {
    const auto& display = content->displays[i];
    addItem(index++, sc::ContentFilter::displayExcludingWindows(display, {}),
            "Screen " + std::to_string(i + 1),
            std::to_string(display->width) + " × " + std::to_string(display->height),
            static_cast<double>(display->width), static_cast<double>(display->height));
  }
  const pid_t ownPid = getpid();
  for (const auto& window : content->windows) {
    // The picker's own window is not offered.
    const auto& owner = window->owningApplication;
    if (owner && owner->processID == ownPid && window->title == std::string(kPickerTitle)) continue;
    addItem(index++, sc::ContentFilter::desktopIndependentWindow(window),
            window->title.value_or("Untitled"), owner ? owner->applicationName : "Unknown",
            window->frame.width, window->frame.height);
  }
  gtk_label_set_text(GTK_LABEL(status_), items_.empty() ? "There is nothing to share"
                                                        : "Choose a screen or window to share");
  gtk_widget_show_all(window_);
  // The keyboard starts on the first entry; arrows move between entries, Return picks.
  if (!items_.empty()) gtk_widget_grab_focus(items_.front().button);
  gtk_window_present(GTK_WINDOW(window_));
  if (displayLost()) {  // found while the window was being shown: it never was
    close();
    return failStart(startToolkit(displayName_));
  }
  if (!loopRunning_) {
    loopRunning_ = true;
    dispatch::mainQueue().async([picker = self()] {
      runLoopUntil([&picker] { return picker->window_ == nullptr; });
      picker->loopRunning_ = false;
      if (displayLost()) picker->loseDisplay();
    });
  }
}

void GtkPicker::addItem(std::size_t index, sc::ContentFilterRef filter, const std::string& title,
                        const std::string& application, double width, double height) {
  GtkWidget* button = gtk_button_new();
  gtk_widget_set_name(button, "scm-picker-item");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GdkPixbuf* blank =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, kThumbnailWidth, kThumbnailHeight);
  gdk_pixbuf_fill(blank, 0x404040ff);
  GtkWidget* image = gtk_image_new_from_pixbuf(blank);
  g_object_unref(blank);
  gtk_widget_set_name(image, "scm-picker-thumbnail");
  gtk_widget_set_size_request(image, kThumbnailWidth, kThumbnailHeight);
  GtkWidget* titleLabel = gtk_label_new(title.c_str());
  gtk_widget_set_name(titleLabel, "scm-picker-title");
  gtk_label_set_ellipsize(GTK_LABEL(titleLabel), PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(GTK_LABEL(titleLabel), 24);
  GtkWidget* applicationLabel = gtk_label_new(application.c_str());
  gtk_widget_set_name(applicationLabel, "scm-picker-application");
  gtk_label_set_ellipsize(GTK_LABEL(applicationLabel), PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(GTK_LABEL(applicationLabel), 24);
  gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), titleLabel, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), applicationLabel, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(button), box);
  g_object_set_data(G_OBJECT(button), "scm-index", GSIZE_TO_POINTER(index));
  g_signal_connect(button, "clicked", G_CALLBACK(onItemClicked), this);
  gtk_grid_attach(GTK_GRID(grid_), button, static_cast<int>(index % kColumns),
                  static_cast<int>(index / kColumns), 1, 1);

  Item item{filter, button, image, std::make_shared<Thumbnail>(self(), generation_, index)};
  // A thumbnail that cannot be made leaves the blank image; the item can still be chosen.
  if (auto service = service_.lock()) {
    auto configuration = std::make_shared<sc::StreamConfiguration>();
    auto [w, h] = thumbnailSize(width, height);
    configuration->width = w;
    configuration->height = h;
    configuration->minimumFrameInterval = media::makeTime(1, 2);  // 2 frames a second
    configuration->showsCursor = false;
    configuration->queueDepth = 3;
    sc::StreamRef stream = service->makeStream(filter, configuration, item.thumbnail);
    if (stream &&
        !stream->addStreamOutput(item.thumbnail, sc::kStreamOutputScreen, thumbnailQueue_)) {
      item.thumbnail->stream = stream;
      stream->startCapture([](rt::ErrorRef) {});
    }
  }
  items_.push_back(std::move(item));
}

void GtkPicker::showThumbnail(std::uint64_t generation, std::size_t index,
                              const ThumbnailImage& image) {
  if (!window_ || generation != generation_ || index >= items_.size() || displayLost()) return;
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, image.width, image.height);
  if (!pixbuf) return;
  int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  auto rowBytes = static_cast<std::size_t>(image.width) * 3;
  for (int y = 0; y < image.height; ++y)
    std::copy_n(image.rgb.data() + static_cast<std::size_t>(y) * rowBytes, rowBytes,
                pixels + static_cast<std::ptrdiff_t>(y) * stride);
  gtk_image_set_from_pixbuf(GTK_IMAGE(items_[index].image), pixbuf);
  g_object_unref(pixbuf);
}

void GtkPicker::close() {
  if (opening_) {
    opening_ = false;  // the listing under way is dropped when it arrives
    ++generation_;
    return;
  }
  if (!window_) return;
  ++generation_;
  for (auto& item : items_) {
    if (!item.thumbnail || !item.thumbnail->stream) continue;
    sc::StreamRef stream = std::move(item.thumbnail->stream);
    // The completion keeps the stream until its stop has ended.
    stream->stopCapture([stream](rt::ErrorRef) mutable { stream.reset(); });
  }
  GtkWidget* window = window_;
  if (displayLost()) {
    // Destroying the widgets would only talk to a dead connection; they stay, without our
    // handlers, since nothing serves their events any more.
    g_signal_handlers_disconnect_by_data(window, this);
    g_signal_handlers_disconnect_by_data(cancel_, this);
    for (auto& item : items_) g_signal_handlers_disconnect_by_data(item.button, this);
    window = nullptr;
  }
  items_.clear();
  window_ = grid_ = status_ = cancel_ = nullptr;
  if (window) gtk_widget_destroy(window);
}

void GtkPicker::loseDisplay() {
  if (!window_) return;
  const bool answered = answered_;
  answered_ = true;
  close();
  if (answered) return;  // the choice or cancel already went out
  rt::ErrorRef error = startToolkit(displayName_);
  rt::log("❌ The picker is cancelled: " +
          (error ? error->localizedDescription() : std::string("its display was lost")));
  for (auto& observer : liveObservers()) observer->contentSharingPickerDidCancel(*this, nullptr);
}

void GtkPicker::choose(std::size_t index) {
  if (answered_ || index >= items_.size()) return;
  answered_ = true;
  sc::ContentFilterRef filter = items_[index].filter;
  for (auto& observer : liveObservers())
    observer->contentSharingPickerDidUpdate(*this, filter, nullptr);
  // A system picker goes away once the user has chosen; closing is left to the queue, since
  // this runs inside the clicked button's own signal.
  std::weak_ptr<GtkPicker> weak = self();
  dispatch::mainQueue().async([weak] {
    if (auto picker = weak.lock()) picker->close();
  });
}

void GtkPicker::cancelByUser() {
  if (answered_ || !window_) return;
  answered_ = true;
  for (auto& observer : liveObservers()) observer->contentSharingPickerDidCancel(*this, nullptr);
  std::weak_ptr<GtkPicker> weak = self();
  dispatch::mainQueue().async([weak] {
    if (auto picker = weak.lock()) picker->close();
  });
}

void GtkPicker::onItemClicked(GtkButton* button, gpointer data) {
  auto index = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(button), "scm-index"));
  static_cast<GtkPicker*>(data)->choose(index);
}

void GtkPicker::onCancelClicked(GtkButton*, gpointer data) {
  static_cast<GtkPicker*>(data)->cancelByUser();
}

gboolean GtkPicker::onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkPicker*>(data)->cancelByUser();
  return TRUE;  // closed by close(), once the observers have heard
}

gboolean GtkPicker::onKeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
  if (event->keyval != GDK_KEY_Escape) return FALSE;
  static_cast<GtkPicker*>(data)->cancelByUser();
  return TRUE;
}

}  // namespace

std::shared_ptr<sc::ContentSharingPicker> makePicker(
    std::weak_ptr<sc::ScreenCaptureService> service, std::string displayName) {
  return std::make_shared<GtkPicker>(std::move(service), std::move(displayName));
}

}  // namespace scm::gtk
