/*
 * Wraps GDBus's synchronous calls and signal subscriptions in blocking C++ with owned results.
 * Method calls share tryCall(), which reports failure by an empty optional; call() turns that into
 * an exception, and callWithFd() goes to GDBus itself because it also needs the fd list.
 * SignalWait subscribes on a private main context that is run by wait() and, for what is left
 * over, by its destructor. It keeps the bare connection pointer, so it must be gone before its
 * SessionBus.
 */
#include "programs/harness/SessionBus.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <stdexcept>

namespace scm::harness {
namespace {

// Frees the GError on every way out of a scope, a throw included; text() copies the message, so
// the copy may outlive the holder.
struct ErrorHolder {
  GError* error = nullptr;
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : "no reason given"; }
};

std::string describe(const DBusCall& c) {
  return c.interface + "." + c.method + " on " + c.destination + " " + c.path;
}

// GDBus reads -1 as its own default timeout, so a bound that has run out must not reach it: 0 and
// -5 ms both become 1.
int timeoutOf(std::chrono::milliseconds bound) {
  return static_cast<int>(std::max<std::int64_t>(1, bound.count()));
}

}  // namespace

SessionBus::SessionBus(const std::string& address) {
  ErrorHolder e;
  // The message-bus flag makes GDBus say Hello to the bus, which is what assigns the unique name
  // read below.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e.error);
  if (!c)
    throw std::runtime_error("cannot connect to the session bus " + address + ": " + e.text());
  connection_.reset(c);
  // The harness's processes stay when its connection goes; never exit with it.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  uniqueName_ = g_dbus_connection_get_unique_name(c);
}

SessionBus::~SessionBus() {
  if (connection_) g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
}

VariantRef SessionBus::call(const DBusCall& call, GVariant* args, const char* replyType,
                            std::chrono::milliseconds bound) const {
  std::string error;
  auto reply = tryCall(call, args, replyType, bound, &error);
  if (!reply) throw std::runtime_error(describe(call) + " failed: " + error);
  return std::move(*reply);
}

// `args` may be null for a method without arguments. A reply of another type than `replyType`
// counts as a failure too.
std::optional<VariantRef> SessionBus::tryCall(const DBusCall& call, GVariant* args,
                                              const char* replyType,
                                              std::chrono::milliseconds bound,
                                              std::string* error) const {
  ErrorHolder e;
  // Without auto-start, a call to a name that nobody owns fails instead of launching its service.
  GVariant* reply = g_dbus_connection_call_sync(
      connection_.get(), call.destination.c_str(), call.path.c_str(), call.interface.c_str(),
      call.method.c_str(), args, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutOf(bound), nullptr, &e.error);
  if (!reply) {
    if (error) *error = e.text();
    return std::nullopt;
  }
  return VariantRef(reply);
}

VariantRef SessionBus::callWithFd(const DBusCall& call, GVariant* args, const char* replyType,
                                  int* fd, std::chrono::milliseconds bound) const {
  ErrorHolder e;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      connection_.get(), call.destination.c_str(), call.path.c_str(), call.interface.c_str(),
      call.method.c_str(), args, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, timeoutOf(bound), nullptr, &fds, nullptr, &e.error);
  std::unique_ptr<GUnixFDList, GObjectDeleter> fdList(fds);
  if (!reply) throw std::runtime_error(describe(call) + " failed: " + e.text());
  *fd = -1;
  // g_unix_fd_list_get returns a duplicate, so the fd stays open after the list is freed and the
  // caller has to close it.
  if (fdList && g_unix_fd_list_get_length(fdList.get()) > 0)
    *fd = g_unix_fd_list_get(fdList.get(), 0, nullptr);
  return VariantRef(reply);
}

// False also when the bus could not be asked, so it does not prove that the name is free.
bool SessionBus::nameHasOwner(const std::string& name) const {
  auto reply = tryCall(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner"},
      g_variant_new("(s)", name.c_str()), "(b)");
  gboolean has = FALSE;
  if (reply) g_variant_get(reply->get(), "(b)", &has);
  return has;
}

int SessionBus::ownerPid(const std::string& name) const {
  auto reply = tryCall({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                        "GetConnectionUnixProcessID"},
                       g_variant_new("(s)", name.c_str()), "(u)");
  guint32 pid = 0;
  if (!reply) return -1;
  g_variant_get(reply->get(), "(u)", &pid);
  return static_cast<int>(pid);
}

SignalWait::SignalWait(const SessionBus& bus, const std::string& interface,
                       const std::string& member, const std::string& path)
    : connection_(bus.connection()), context_(g_main_context_new()) {
  // Signals are dispatched to the thread-default context at the time of subscription.
  g_main_context_push_thread_default(context_);
  // The null sender matches any sender; interface, member and path do the filtering. `this` is the
  // callback's user data, so the object must stay at its address.
  subscription_ = g_dbus_connection_signal_subscribe(
      connection_, nullptr, interface.c_str(), member.c_str(), path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, &SignalWait::onSignal, this, nullptr);
  g_main_context_pop_thread_default(context_);
}

SignalWait::~SignalWait() {
  g_dbus_connection_signal_unsubscribe(connection_, subscription_);
  // Dispatch what is queued, so that nothing refers to this object afterwards.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_unref(context_);
}

// Runs only while context_ is iterated. The first signal is kept and later ones are dropped until
// wait() hands it out; the extra reference keeps the parameters alive after GDBus releases its
// own.
void SignalWait::onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer self) {
  auto* wait = static_cast<SignalWait*>(self);
  if (!wait->received_) wait->received_.reset(g_variant_ref(parameters));
}

// Each round blocks for at most 100 ms and then checks the deadline again: a bound of 250 ms with
// no signal takes rounds of about 100, 100 and 50.
std::optional<VariantRef> SignalWait::wait(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!received_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Wakes for each dispatch; the timeout source only caps one round.
    GSource* timer =
        g_timeout_source_new(static_cast<guint>(std::min<std::int64_t>(left.count(), 100)));
    // The callback has nothing to do, as the timer's expiry alone ends the blocking iteration.
    g_source_set_callback(
        timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, context_);
    g_main_context_iteration(context_, TRUE);
    // When a signal ended the round, the timer is still attached; destroying it keeps old timers
    // from piling up in the context.
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  // Moving out leaves received_ empty, so another wait() on this object waits for a further
  // signal.
  return std::move(received_);
}

}  // namespace scm::harness
