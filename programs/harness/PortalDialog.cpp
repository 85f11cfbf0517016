#include "programs/harness/PortalDialog.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "programs/harness/SessionBus.h"

namespace scm::harness {
namespace {

using Clock = std::chrono::steady_clock;

bool near(Bgra p, int r, int g, int b, int tolerance) {
  return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance &&
         std::abs(p.b - b) <= tolerance;
}
// Adwaita's suggested-action button: pale while insensitive.
bool shareBlue(Bgra p) { return near(p, 53, 132, 228, 14) || near(p, 144, 183, 231, 10); }
bool shareEnabledBlue(Bgra p) { return near(p, 53, 132, 228, 14); }
bool buttonGrey(Bgra p) { return p.r == p.g && p.g == p.b && p.r >= 170 && p.r <= 230; }
bool rowWhite(Bgra p) { return p.r >= 254 && p.g >= 254 && p.b >= 254; }

constexpr int kShortestButton = 40;
constexpr int kShortestRow = 20;

}  // namespace

std::optional<DialogLayout> findDialog(const Picture& screen) {
  const int w = screen.width, h = screen.height;
  // The Share button: the topmost long run of its blue in the right half whose mirror image in
  // the left half is the grey Cancel button.
  for (int y = 0; y < h; ++y) {
    for (int x = w / 2; x < w; ++x) {
      if (!shareBlue(screen.at(x, y))) continue;
      int end = x;
      while (end + 1 < w && shareBlue(screen.at(end + 1, y))) ++end;
      const int left = x;
      x = end;
      if (end - left + 1 < kShortestButton) continue;
      const int mirror = w - 1 - end + 8;
      if (mirror < 0 || !buttonGrey(screen.at(mirror, y))) continue;
      int bottom = y;
      while (bottom + 1 < h && shareBlue(screen.at((left + end) / 2, bottom + 1))) ++bottom;
      // Text in the middle of the button breaks its column; the run's edge column does not.
      while (bottom + 1 < h && shareBlue(screen.at(end - 2, bottom + 1))) ++bottom;
      DialogLayout d;
      d.share = {(left + end) / 2, (y + bottom) / 2};
      d.cancel = {w - 1 - d.share.x, d.share.y};
      d.shareEnabled = shareEnabledBlue(screen.at(end - 2, d.share.y));
      // The tabs: grey runs between Cancel's right end and Share, above their text.
      const int tabRow = y + 3;
      int cancelEnd = w - 1 - left;
      std::vector<std::pair<int, int>> runs;  // [from, to] of each grey
      for (int tx = cancelEnd + 1; tx < left; ++tx) {
        if (!buttonGrey(screen.at(tx, tabRow))) continue;
        int te = tx;
        while (te + 1 < left && buttonGrey(screen.at(te + 1, tabRow))) ++te;
        if (te - tx + 1 >= kShortestButton) runs.emplace_back(tx, te);
        tx = te;
      }
      if (!runs.empty()) {
        const int from = runs.front().first, to = runs.back().second;
        // One group of two tabs; the shown one is darker.
        const int middle = (from + to) / 2;
        d.windowTab = DialogLayout::Point{(from + middle) / 2, d.share.y};
        d.screenTab = DialogLayout::Point{(middle + to) / 2, d.share.y};
        d.windowTabShown =
            screen.at(d.windowTab->x, tabRow).r < screen.at(d.screenTab->x, tabRow).r;
      }
      // The rows: white runs down a column near the list's right end, where no text reaches.
      const int column = end - 34;
      for (int ry = bottom + 8; ry < h; ++ry) {
        if (!rowWhite(screen.at(column, ry))) continue;
        int re = ry;
        while (re + 1 < h && rowWhite(screen.at(column, re + 1))) ++re;
        if (re - ry + 1 >= kShortestRow) d.rows.push_back({w / 2, (ry + re) / 2});
        ry = re;
      }
      return d;
    }
  }
  return std::nullopt;
}

namespace {
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
// Between two clicks that had no visible effect yet.
constexpr auto kClickPatience = std::chrono::milliseconds(1500);
constexpr auto kHoverBound = std::chrono::milliseconds(1000);

// Whether any pixel within 10 of `at` differs between the two pictures.
bool changedAround(const Picture& before, const Picture& after, DialogLayout::Point at) {
  if (before.width != after.width || before.height != after.height) return true;
  for (int y = std::max(0, at.y - 10); y <= std::min(after.height - 1, at.y + 10); ++y)
    for (int x = std::max(0, at.x - 10); x <= std::min(after.width - 1, at.x + 10); ++x)
      if (before.at(x, y) != after.at(x, y)) return true;
  return false;
}
}  // namespace

PortalDialogDriver::PortalDialogDriver(const std::string& busAddress, const std::string& runtimeDir)
    : bus_(std::make_unique<SessionBus>(busAddress)) {
  const std::string rd = kRemoteDesktop, sc = kScreenCast;
  auto session =
      bus_->call({rd, "/org/gnome/Mutter/RemoteDesktop", rd, "CreateSession"}, nullptr, "(o)");
  const char* path = nullptr;
  g_variant_get(session.get(), "(&o)", &path);
  session_ = path;
  auto id = bus_->call({rd, session_, "org.freedesktop.DBus.Properties", "Get"},
                       g_variant_new("(ss)", (rd + ".Session").c_str(), "SessionId"), "(v)");
  VariantRef boxed(g_variant_get_child_value(id.get(), 0));
  VariantRef idValue(g_variant_get_variant(boxed.get()));
  // A screencast tied to the remote-desktop session gives absolute pointer coordinates their
  // space, and lets the driver see the dialog. The pointer is left out of the picture.
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id", idValue.get());
  auto cast = bus_->call({sc, "/org/gnome/Mutter/ScreenCast", sc, "CreateSession"},
                         g_variant_new("(a{sv})", &options), "(o)");
  g_variant_get(cast.get(), "(&o)", &path);
  const std::string castSession = path;
  GVariantBuilder record;
  g_variant_builder_init(&record, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&record, "{sv}", "cursor-mode", g_variant_new_uint32(0));
  auto stream = bus_->call({sc, castSession, sc + ".Session", "RecordMonitor"},
                           g_variant_new("(sa{sv})", "", &record), "(o)");
  g_variant_get(stream.get(), "(&o)", &path);
  stream_ = path;
  SignalWait added(*bus_, sc + ".Stream", "PipeWireStreamAdded", stream_);
  bus_->call({rd, session_, rd + ".Session", "Start"}, nullptr);
  auto node = added.wait(std::chrono::seconds(10));
  if (!node) throw std::runtime_error("answerDialog: mutter gave no stream of the monitor");
  guint32 nodeId = 0;
  g_variant_get(node->get(), "(u)", &nodeId);
  frames_ = std::make_unique<PipeWireFrames>(-1, runtimeDir, nodeId);
}

PortalDialogDriver::~PortalDialogDriver() {
  frames_.reset();
  if (bus_ && !session_.empty())
    bus_->tryCall({kRemoteDesktop, session_, std::string(kRemoteDesktop) + ".Session", "Stop"},
                  nullptr);
}

void PortalDialogDriver::click(DialogLayout::Point at) {
  const std::string session = std::string(kRemoteDesktop) + ".Session";
  bus_->call({kRemoteDesktop, session_, session, "NotifyPointerMotionAbsolute"},
             g_variant_new("(sdd)", stream_.c_str(), static_cast<double>(at.x),
                           static_cast<double>(at.y)));
  constexpr std::int32_t kLeftButton = 0x110;  // BTN_LEFT
  // A press that reaches the dialog before the motion does is lost: wait until the dialog has
  // drawn what the pointer is over (its hover changes the pixels around it), or for a short
  // bound when the pointer was there already and nothing is redrawn.
  const auto hoverDeadline = Clock::now() + kHoverBound;
  while (Clock::now() < hoverDeadline) {
    auto next = frames_->nextFrame(
        std::chrono::duration_cast<std::chrono::milliseconds>(hoverDeadline - Clock::now()));
    if (next && changedAround(seen_, *next, at)) break;
  }
  for (gboolean pressed : {gboolean{TRUE}, gboolean{FALSE}}) {
    bus_->call({kRemoteDesktop, session_, session, "NotifyPointerButton"},
               g_variant_new("(ib)", kLeftButton, pressed));
  }
}

std::optional<DialogLayout> PortalDialogDriver::look(
    std::chrono::milliseconds bound,
    const std::function<bool(const std::optional<DialogLayout>&)>& until) {
  const auto deadline = Clock::now() + bound;
  std::optional<Picture> picture = frames_->latest();
  for (;;) {
    std::optional<DialogLayout> seen = picture ? findDialog(*picture) : std::nullopt;
    if (picture) seen_ = *picture;
    if (picture && until(seen)) return seen;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) throw std::runtime_error("timeout");
    if (auto next = frames_->nextFrame(left)) picture = std::move(next);
  }
}

void PortalDialogDriver::answer(bool share, int index, DialogPage page,
                                std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  auto remaining = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  std::string step = "waiting for the dialog";
  // Clicks `at` (found anew in each look) until `done` holds; bounded by the whole answer's.
  // The target found once stays where it is, also when the pointer's hover hides it from the
  // finder (a hovered row is no longer white).
  auto clickUntil =
      [&](const std::function<std::optional<DialogLayout::Point>(const DialogLayout&)>& target,
          const std::function<bool(const std::optional<DialogLayout>&)>& done) {
        std::optional<DialogLayout::Point> at;
        for (;;) {
          auto seen = look(remaining(), [](const auto&) { return true; });
          if (done(seen)) return;
          if (seen) {
            if (auto found = target(*seen)) at = found;
            if (at) click(*at);
          }
          try {
            look(std::min(remaining(),
                          std::chrono::duration_cast<std::chrono::milliseconds>(kClickPatience)),
                 done);
            return;
          } catch (const std::runtime_error&) {
            if (Clock::now() >= deadline) throw;
          }
        }
      };
  try {
    auto dialog = look(remaining(), [&](const std::optional<DialogLayout>& d) {
      return d && (!share || page != DialogPage::asShown || !d->rows.empty() || d->shareEnabled);
    });
    if (share) {
      const bool wantWindow = page == DialogPage::window;
      if (page != DialogPage::asShown && dialog->windowTab) {
        step = wantWindow ? "choosing the window tab" : "choosing the screen tab";
        clickUntil([&](const DialogLayout& d) { return wantWindow ? d.windowTab : d.screenTab; },
                   [&](const std::optional<DialogLayout>& d) {
                     return d && d->windowTabShown == wantWindow && !d->rows.empty();
                   });
      }
      step = "choosing row " + std::to_string(index);
      clickUntil(
          [&](const DialogLayout& d) -> std::optional<DialogLayout::Point> {
            if (index < 0 || static_cast<std::size_t>(index) >= d.rows.size()) return std::nullopt;
            return d.rows[static_cast<std::size_t>(index)];
          },
          [](const std::optional<DialogLayout>& d) { return d && d->shareEnabled; });
      step = "clicking Share";
      clickUntil([](const DialogLayout& d) { return d.share; },
                 [](const std::optional<DialogLayout>& d) { return !d; });
    } else {
      step = "clicking Cancel";
      clickUntil([](const DialogLayout& d) { return d.cancel; },
                 [](const std::optional<DialogLayout>& d) { return !d; });
    }
  } catch (const std::runtime_error& e) {
    auto last = frames_->latest();
    std::string seen = "no picture of the monitor came";
    if (last) {
      auto d = findDialog(*last);
      seen = d ? "the dialog with " + std::to_string(d->rows.size()) + " unchosen rows, Share " +
                     (d->shareEnabled ? "enabled" : "disabled")
               : "no dialog";
    }
    throw std::runtime_error("answerDialog: " + step + " had no effect in time (" + e.what() +
                             "); the screen shows " + seen);
  }
}

}  // namespace scm::harness
