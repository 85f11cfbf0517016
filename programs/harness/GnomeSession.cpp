/*
 * Brings up a private GNOME desktop without a screen, inside a temporary folder: a session bus,
 * PipeWire, a compositor with one virtual monitor, and the portal services. The constructor starts
 * them in order of dependence, and waitUntil() holds each step back until the server just spawned
 * can be used. bus_ is the connection through which readiness is tested, the overview is left and
 * restore tokens are stored. started_ records the children in start order, which teardown
 * reverses; their names also key the logs and the lookups by component.
 */
#include "programs/harness/GnomeSession.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "programs/harness/ChildProcess.h"
#include "programs/harness/PortalDialog.h"
#include "programs/harness/SessionBus.h"

namespace scm::harness {

namespace {

using Clock = std::chrono::steady_clock;
// Generous: only a hang reaches it, on a loaded 2-core machine.
constexpr auto kStepBound = std::chrono::seconds(30);

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kBackend = "org.freedesktop.impl.portal.desktop.gnome";
// Serves both as the bus name and as the interface name in the calls to the store.
constexpr const char* kPermissionStore = "org.freedesktop.impl.portal.PermissionStore";

// Between two looks at a server that is still starting; the waits themselves are bounded.
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// Trailing blanks go first, so the limit is spent on text. With the default limit, a log of 5000
// characters comes back as "..." and its last 3000.
std::string tail(const std::string& path, std::size_t most = 3000) {
  std::string text = readFileText(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > most) text = "..." + text.substr(text.size() - most);
  return text.empty() ? "(it wrote nothing)" : text;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // A failed open also leaves the stream in a failed state, so this one test covers opening and
  // writing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string makeFolder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp() overwrites the six X characters in place, which is
  // why it is given the string's own writable buffer.
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/scm-gnome-XXXXXX";
  if (!::mkdtemp(path.data()))
    throw std::runtime_error("cannot make a folder for the GNOME session: " +
                             std::string(std::strerror(errno)));
  return path;
}

// Settings every program of the session reads (GSETTINGS_BACKEND=keyfile): no animations, so
// that a window is in its place when it is first drawn; new windows centred, so that the
// portal's dialog sits in the middle of the monitor; no welcome tour and no notification
// banners over what the tests capture.
constexpr const char* kSettings =
    "[org/gnome/desktop/interface]\n"
    "enable-animations=false\n"
    "[org/gnome/mutter]\n"
    "center-new-windows=true\n"
    "[org/gnome/shell]\n"
    "welcome-dialog-last-shown-version='999'\n"
    "[org/gnome/desktop/session]\n"
    "idle-delay=uint32 0\n"
    "[org/gnome/desktop/notifications]\n"
    "show-banners=false\n"
    "[org/gnome/desktop/screensaver]\n"
    "lock-enabled=false\n";

}  // namespace

// One server of the session. The name ties it to its log file and to nameOf(); destroying the
// entry stops and reaps the process.
struct GnomeSession::Started {
  std::string name;
  ChildProcess process;
};

GnomeSession::GnomeSession(GnomeSessionOptions options) : options_(std::move(options)) {
  // Both sides may be 64 to 8192 inclusive. The check comes before makeFolder(), so a refused size
  // leaves nothing to clean up.
  if (options_.width < 64 || options_.height < 64 || options_.width > 8192 ||
      options_.height > 8192)
    throw std::runtime_error("a virtual monitor of " + std::to_string(options_.width) + "x" +
                             std::to_string(options_.height) + " is not usable");
  folder_ = makeFolder();
  try {
    start();
  } catch (...) {
    // The destructor does not run when the constructor throws, so its clean-up is repeated here.
    // The bus connection goes first, while the daemon behind it is still running, and the folder
    // last, once no server is using it.
    bus_.reset();
    while (!started_.empty()) started_.pop_back();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    throw;
  }
}

GnomeSession::~GnomeSession() {
  bus_.reset();
  while (!started_.empty()) started_.pop_back();  // reverse order of start
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string GnomeSession::logPath(const std::string& name) const {
  return folder_ + "/logs/" + name + ".log";
}

// Built afresh for each spawn from what is known by then: WAYLAND_DISPLAY is added only once
// startCompositor() has found the socket, so the portal programs get it and the servers before
// them do not. Entries with nothing after the equals sign, such as DISPLAY, override values
// inherited from the harness's own environment, which would otherwise point at the surrounding
// desktop.
std::vector<std::string> GnomeSession::environment() const {
  std::vector<std::string> env = {
      "XDG_RUNTIME_DIR=" + runtimeDir_, "PIPEWIRE_RUNTIME_DIR=" + runtimeDir_,
      "HOME=" + folder_ + "/home", "XDG_CONFIG_HOME=" + folder_ + "/config",
      "XDG_DATA_HOME=" + folder_ + "/data", "XDG_CACHE_HOME=" + folder_ + "/cache",
      "XDG_STATE_HOME=" + folder_ + "/server-state", "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
      "XDG_CURRENT_DESKTOP=GNOME", "XDG_SESSION_TYPE=wayland", "XDG_SESSION_DESKTOP=gnome",
      "GSETTINGS_BACKEND=keyfile", "GDK_BACKEND=wayland",
      // The session's texts (the portal's dialog) in one language.
      "LANG=C.UTF-8", "LANGUAGE=", "LC_ALL=", "PIPEWIRE_REMOTE=", "PULSE_SERVER=", "DISPLAY="};
  if (!waylandDisplay_.empty()) env.push_back("WAYLAND_DISPLAY=" + waylandDisplay_);
  return env;
}

std::vector<std::string> GnomeSession::clientEnvironment() const {
  // The servers keep their state elsewhere: the client's state folder starts empty.
  std::vector<std::string> env = environment();
  for (std::string& e : env)
    if (e.rfind("XDG_STATE_HOME=", 0) == 0) e = "XDG_STATE_HOME=" + stateHome_;
  return env;
}

// Appends to started_, so the order of calls decides the order of shutdown, and waitUntil()
// watches the process added last. The returned reference stays good when the vector grows, because
// each entry is a separate heap object.
ChildProcess& GnomeSession::spawn(const std::string& name, std::vector<std::string> argv,
                                  std::vector<std::string> extraEnvironment) {
  SpawnOptions options;
  options.argv = std::move(argv);
  options.environment = environment();
  for (auto& e : extraEnvironment) options.environment.push_back(std::move(e));
  options.stderrPath = logPath(name);
  // The parent-death signal follows the spawning thread, so the thread that constructs the session
  // must live as long as the session does.
  options.diesWithParent = true;
  started_.push_back(std::make_unique<Started>(Started{name, ChildProcess(options)}));
  return started_.back()->process;
}

void GnomeSession::failStep(const std::string& name, const std::string& what) const {
  throw std::runtime_error("GNOME session: " + name + " " + what + "; the end of its log (" +
                           logPath(name) + "):\n" + tail(logPath(name)));
}

// Polls ready() until it returns true, and gives up early if the process dies. It watches
// started_.back(), whatever name says, since name only serves the error text; call it before
// spawning the next server. An exception from ready() passes straight through to the caller.
template <typename Ready>
void GnomeSession::waitUntil(const std::string& name, Ready ready) {
  ChildProcess& process = started_.back()->process;
  const auto deadline = Clock::now() + kStepBound;
  while (!ready()) {
    if (!process.running())
      failStep(name, describeWaitStatus(process.status().value_or(0)) + " at start");
    if (Clock::now() > deadline)
      failStep(name, "was not ready within " +
                         std::to_string(std::chrono::seconds(kStepBound).count()) + " s");
    pause();
  }
}

// The folders must exist before the first spawn, as each server's standard error is appended to a
// file under logs. The settings and .desktop files are likewise written before any program that
// could read them.
void GnomeSession::start() {
  runtimeDir_ = folder_ + "/runtime";
  stateHome_ = folder_ + "/state";
  for (const char* sub : {"/runtime", "/home", "/config/glib-2.0/settings", "/data/applications",
                          "/cache", "/state", "/server-state", "/logs", "/services"})
    std::filesystem::create_directories(folder_ + sub);
  ::chmod(runtimeDir_.c_str(), 0700);
  writeFile(folder_ + "/config/glib-2.0/settings/keyfile", kSettings);
  for (const GnomeApp& app : options_.apps) {
    // The id becomes a file name: "org.example.App" gives org.example.App.desktop, while a slash
    // would lead into another folder.
    if (app.appId.empty() || app.appId.find('/') != std::string::npos)
      throw std::runtime_error("app id '" + app.appId + "' cannot name a .desktop file");
    writeFile(
        folder_ + "/data/applications/" + app.appId + ".desktop",
        "[Desktop Entry]\nType=Application\nName=" + (app.name.empty() ? app.appId : app.name) +
            "\nExec=" + app.exec + "\nNoDisplay=true\n");
  }
  // Set before startBus(), because both the daemon's configuration and the environment of each
  // child are built from it.
  busAddress_ = "unix:path=" + runtimeDir_ + "/bus";
  startBus();
  startPipewire();
  startCompositor();
  startPortal();
}

void GnomeSession::startBus() {
  // Its service folder is empty: nothing is ever activated behind the session's back.
  writeFile(folder_ + "/bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>" +
                busAddress_ + "</listen><servicedir>" + folder_ +
                "/services</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                "</busconfig>\n");
  spawn("dbus",
        {"dbus-daemon", "--config-file=" + folder_ + "/bus.conf", "--nofork", "--nopidfile"});
  std::string lastError;
  waitUntil("dbus", [&] {
    // The socket file alone does not prove that the daemon answers, so a successful connection is
    // the real test. A refused one counts as not ready yet and is tried again at the next poll.
    if (::access((runtimeDir_ + "/bus").c_str(), F_OK) != 0) return false;
    try {
      bus_ = std::make_unique<SessionBus>(busAddress_);
      return true;
    } catch (const std::runtime_error& e) {
      lastError = e.what();
      return false;
    }
  });
}

void GnomeSession::startPipewire() {
  spawn("pipewire", {"pipewire"});
  // wireplumber connects to PipeWire as a client, so it is spawned only after PipeWire's socket
  // exists.
  waitUntil("pipewire", [&] { return ::access((runtimeDir_ + "/pipewire-0").c_str(), F_OK) == 0; });
  spawn("wireplumber", {"wireplumber"});
}

void GnomeSession::startCompositor() {
  const std::string monitor =
      std::to_string(options_.width) + "x" + std::to_string(options_.height);
  if (options_.compositor == GnomeSessionOptions::Compositor::mutter) {
    spawn("compositor",
          {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", monitor});
  } else {
    // gnome-shell dies at start without a system bus; nothing owns login1 on this one, and it
    // runs with warnings only.
    spawn("compositor",
          {"gnome-shell", "--headless", "--wayland", "--no-x11", "--virtual-monitor", monitor},
          {"DBUS_SYSTEM_BUS_ADDRESS=" + busAddress_});
  }
  // Two separate things must be ready: the screen cast service on the bus, asked for its Version
  // property, and the Wayland socket that later programs connect to.
  waitUntil("compositor", [&] {
    return bus_
        ->tryCall({"org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                   "org.freedesktop.DBus.Properties", "Get"},
                  g_variant_new("(ss)", "org.gnome.Mutter.ScreenCast", "Version"))
        .has_value();
  });
  waitUntil("compositor", [&] {
    for (const auto& entry : std::filesystem::directory_iterator(runtimeDir_)) {
      const std::string name = entry.path().filename().string();
      // Accepts wayland-0 but not wayland-0.lock, the lock file that lies beside the socket. The
      // full path is kept, which libwayland accepts in WAYLAND_DISPLAY as well as a bare name.
      if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos &&
          entry.is_socket()) {
        waylandDisplay_ = entry.path().string();
        return true;
      }
    }
    return false;
  });
  if (options_.compositor == GnomeSessionOptions::Compositor::gnomeShell) leaveOverview();
}

// The bus can activate nothing, so each service is started by hand before the one that relies on
// it: the permission store, then the GNOME backend, then the portal itself. The portal counts as
// ready when its ScreenCast version can be read, not merely when it owns its name.
void GnomeSession::startPortal() {
  spawn("permission-store", {"/usr/libexec/xdg-permission-store"});
  waitUntil("permission-store", [&] { return bus_->nameHasOwner(kPermissionStore); });
  spawn("portal-backend", {"/usr/libexec/xdg-desktop-portal-gnome"});
  waitUntil("portal-backend", [&] { return bus_->nameHasOwner(kBackend); });
  spawn("portal", {"/usr/libexec/xdg-desktop-portal"});
  waitUntil("portal", [&] {
    return bus_
        ->tryCall({kPortal, kPortalPath, "org.freedesktop.DBus.Properties", "Get"},
                  g_variant_new("(ss)", "org.freedesktop.portal.ScreenCast", "version"))
        .has_value();
  });
}

void GnomeSession::leaveOverview() {
  // gnome-shell starts in the overview, where no window is shown as on a desktop. One Escape
  // leaves it; it is sent again only if the shell was not yet listening.
  auto overviewActive = [&]() -> std::optional<bool> {
    auto reply = bus_->tryCall(
        {"org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get"},
        g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"), "(v)");
    // No reply is kept apart from false. An empty optional equals neither true nor false, so both
    // waits below simply poll again.
    if (!reply) return std::nullopt;
    // Properties.Get returns a tuple holding a variant: the first step takes the variant out of
    // the tuple, the second takes the boolean out of the variant.
    VariantRef value(g_variant_get_child_value(reply->get(), 0));
    VariantRef inner(g_variant_get_variant(value.get()));
    return g_variant_get_boolean(inner.get());
  };
  // The shell shows the overview once its start-up is done; an Escape before that is lost.
  waitUntil("compositor", [&] { return overviewActive() == true; });
  const std::string rd = "org.gnome.Mutter.RemoteDesktop";
  auto session =
      bus_->call({rd, "/org/gnome/Mutter/RemoteDesktop", rd, "CreateSession"}, nullptr, "(o)");
  const char* sessionPath = nullptr;
  g_variant_get(session.get(), "(&o)", &sessionPath);
  // The "&o" format only borrows the text from the reply, so the path is copied into a string of
  // its own.
  const std::string path = sessionPath;
  bus_->call({rd, path, rd + ".Session", "Start"}, nullptr);
  // Starting ten seconds in the past makes the first Escape go out at once; later ones are at
  // least a second apart, which gives the shell time to react.
  auto last = Clock::now() - std::chrono::seconds(10);
  waitUntil("compositor", [&] {
    if (overviewActive() == false) return true;
    if (Clock::now() - last > std::chrono::seconds(1)) {
      // A press followed by its release; without the second call the key would stay held down.
      for (gboolean pressed : {gboolean{TRUE}, gboolean{FALSE}})
        bus_->call({rd, path, rd + ".Session", "NotifyKeyboardKeysym"},
                   g_variant_new("(ub)", 0xff1bu, pressed));
      last = Clock::now();
    }
    return false;
  });
  bus_->tryCall({rd, path, rd + ".Session", "Stop"}, nullptr);
}

// Stores a restore token so that a later portal request can present it. match must suit
// sourceType: seedMonitorToken() passes type 1 with a string, seedWindowToken() type 2 with a pair
// of strings. It is a newly made GVariant whose floating reference is taken over when it is packed
// into sources, so the caller must not release it.
void GnomeSession::seed(const std::string& token, unsigned sourceType, void* match) {
  // xdg-desktop-portal-gnome's restore data: ("GNOME", version 1, <(created, last used,
  // [(stream id, source type, <match>)])>), kept by the permission store under the token for
  // programs outside a sandbox (app id "").
  const gint64 now = g_get_real_time();
  GVariant* sources =
      g_variant_new_parsed("[(uint32 0, %u, %v)]", sourceType, static_cast<GVariant*>(match));
  GVariant* data =
      g_variant_new("(suv)", "GNOME", 1u, g_variant_new("(xx@a(uuv))", now, now, sources));
  GVariantBuilder permissions;
  g_variant_builder_init(&permissions, G_VARIANT_TYPE("a{sas}"));
  const gchar* yes[] = {"yes", nullptr};
  // Gives the map one entry, the empty app id with the list ["yes"].
  g_variant_builder_add(&permissions, "{s^as}", "", yes);
  bus_->call(
      {kPermissionStore, "/org/freedesktop/impl/portal/PermissionStore", kPermissionStore, "Set"},
      g_variant_new("(sbs@a{sas}v)", "screencast", TRUE, token.c_str(),
                    g_variant_builder_end(&permissions), data));
}

void GnomeSession::seedMonitorToken(const std::string& token) {
  seed(token, 1, g_variant_new_string(kMonitorMatch));
}

void GnomeSession::seedWindowToken(const std::string& token, const std::string& appId,
                                   const std::string& title) {
  // App id "org.example.App" with title "Notes" is stored as ("org.example.App.desktop", "Notes").
  seed(token, 2, g_variant_new("(ss)", (appId + ".desktop").c_str(), title.c_str()));
}

// These strings must equal the names given to spawn(), since pid(), kill() and logTail() find a
// component by them. A mismatch would not fail to compile; pid() would return -1 and kill() would
// do nothing.
const char* GnomeSession::nameOf(Component component) {
  switch (component) {
    case Component::compositor:
      return "compositor";
    case Component::portal:
      return "portal";
    case Component::portalBackend:
      return "portal-backend";
    case Component::pipewire:
      return "pipewire";
  }
  return "";
}

pid_t GnomeSession::pid(Component component) const {
  for (const auto& s : started_)
    if (s->name == nameOf(component)) return s->process.pid();
  return -1;
}

void GnomeSession::kill(Component component) {
  for (const auto& s : started_)
    if (s->name == nameOf(component)) {
      s->process.signal(SIGKILL);
      // Waits for the end, so that the component is normally gone and reaped when kill() returns.
      // Its entry stays in started_, and nothing restarts it.
      s->process.waitFor(std::chrono::seconds(10));
    }
}

std::string GnomeSession::logTail(Component component) const {
  return tail(logPath(nameOf(component)));
}

void GnomeSession::answerDialog(bool share, int index) {
  answerDialog(share, index, DialogPage::asShown);
}

void GnomeSession::answerDialog(bool share, int index, DialogPage page) {
  answerDialog(share, index, page, kStepBound);
}

// The other overloads end here, filling in the page as shown and the usual step bound. The mutex
// lets one dialog be answered at a time, and each answer uses a driver of its own that is dropped
// on return.
void GnomeSession::answerDialog(bool share, int index, DialogPage page,
                                std::chrono::milliseconds bound) {
  std::lock_guard lock(dialogMutex_);
  PortalDialogDriver driver(busAddress_, runtimeDir_);
  driver.answer(share, index, page, bound);
}

}  // namespace scm::harness
