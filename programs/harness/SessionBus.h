#pragma once
// A blocking GDBus client of a private session bus, for the harness, the tests, the demo host
// and the benchmarks (never the module): method calls with a bound and a clear error, and a
// wait for one signal. Owned by its user; calls are thread-safe (a GDBus connection is), a
// SignalWait belongs to the thread that made it.
//
// - Errors: std::runtime_error naming the call ("org.x.Y.Method on <dest>") and D-Bus's own words.
// - Arguments are GVariant tuples; a floating reference is consumed, as GDBus does.

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace scm::harness {

struct GVariantDeleter {
  void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using VariantRef = std::unique_ptr<GVariant, GVariantDeleter>;

struct GObjectDeleter {
  void operator()(gpointer p) const noexcept { g_object_unref(p); }
};

struct DBusCall {
  std::string destination, path, interface, method;
};

class SessionBus {
 public:
  explicit SessionBus(const std::string& address);  // throws std::runtime_error saying why
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  GDBusConnection* connection() const { return connection_.get(); }
  const std::string& uniqueName() const { return uniqueName_; }

  // The reply tuple (of `replyType` when given). Throws when the call fails or has no answer
  // within `bound`.
  VariantRef call(const DBusCall& call, GVariant* args, const char* replyType = nullptr,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // The same, with the fds the reply carries: the fd of index 0 of the reply's handles, owned
  // by the caller (-1 when none came).
  VariantRef callWithFd(const DBusCall& call, GVariant* args, const char* replyType, int* fd,
                        std::chrono::milliseconds bound = std::chrono::seconds(10)) const;
  // Nothing when the call fails; its error in `error` when given.
  std::optional<VariantRef> tryCall(const DBusCall& call, GVariant* args,
                                    const char* replyType = nullptr,
                                    std::chrono::milliseconds bound = std::chrono::seconds(2),
                                    std::string* error = nullptr) const;
  bool nameHasOwner(const std::string& name) const;
  // The pid of the connection owning `name`, or -1.
  int ownerPid(const std::string& name) const;

 private:
  std::unique_ptr<GDBusConnection, GObjectDeleter> connection_;
  std::string uniqueName_;
};

// One signal awaited on the calling thread: subscribed when made (so, before the call that
// causes it), received by wait(), which runs a private main context for up to its bound.
class SignalWait {
 public:
  SignalWait(const SessionBus& bus, const std::string& interface, const std::string& member,
             const std::string& path);
  ~SignalWait();
  SignalWait(const SignalWait&) = delete;
  SignalWait& operator=(const SignalWait&) = delete;

  // The signal's parameters, or nothing when it has not come within `bound`.
  std::optional<VariantRef> wait(std::chrono::milliseconds bound);

 private:
  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer self);
  GDBusConnection* connection_;
  GMainContext* context_;
  guint subscription_ = 0;
  VariantRef received_;
};

}  // namespace scm::harness
