/*
 * Walks one screen-share session of the desktop portal through its steps: create it, select
 * sources, start it, then fetch the PipeWire fd. The first three go through request(), which turns
 * the portal's call-then-signal exchange into one blocking call; the fd comes straight back in a
 * method reply. The constructor stores the session's handle, the later steps name it, and the
 * destructor closes it. Sources have to be selected before the start, and the fd fetched after it.
 * The bus is held by reference, so it must outlive this object.
 */
#include "programs/harness/PortalScreenCast.h"

#include <stdexcept>

#include "programs/harness/SessionBus.h"

namespace scm::harness {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
constexpr auto kStepBound = std::chrono::seconds(10);

}  // namespace

PortalScreenCast::PortalScreenCast(const SessionBus& bus) : bus_(bus) {
  // ":1.42" → "1_42": the sender part of every Request path of this connection.
  senderPath_ = bus.uniqueName().substr(1);
  for (char& c : senderPath_)
    if (c == '.') c = '_';
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "session_handle_token",
                        g_variant_new_string(("scm_session_" + senderPath_).c_str()));
  GVariant* results = nullptr;
  std::uint32_t code =
      request("CreateSession", g_variant_new("(a{sv})", &options), &results, kStepBound);
  // Takes over the reference that request() handed out, so it is released on the throw below as
  // well. `handle` points into this variant and is copied into session_ before it goes.
  VariantRef owned(results);
  const char* handle = nullptr;
  if (code != 0 || !g_variant_lookup(results, "session_handle", "&s", &handle))
    throw std::runtime_error("ScreenCast CreateSession answered " + std::to_string(code));
  session_ = handle;
}

PortalScreenCast::~PortalScreenCast() {
  // tryCall reports a failure by its return value instead of throwing, which suits a destructor;
  // its default bound limits the wait to 2 seconds.
  if (!session_.empty())
    bus_.tryCall({kPortal, session_, "org.freedesktop.portal.Session", "Close"}, nullptr);
}

// `args` must be a tuple whose last child is the a{sv} options. On return `*results` is a new
// reference that the caller must release; when this throws, it is left untouched. `bound` covers
// only the wait for the Response, as the method call before it has its own 10 second default.
std::uint32_t PortalScreenCast::request(const std::string& method, GVariant* args,
                                        GVariant** results, std::chrono::milliseconds bound) {
  VariantRef call(g_variant_ref_sink(args));
  const std::string token = "scm" + std::to_string(++counter_);
  // The portal builds the Request's path from the sender and the token, so it can be worked out
  // before the call: sender 1_42 with the first token gives .../request/1_42/scm1. The counter
  // keeps the paths of one connection apart.
  const std::string path = std::string(kPortalPath) + "/request/" + senderPath_ + "/" + token;
  // The handle token goes into the call's options, its last argument.
  const gsize n = g_variant_n_children(call.get());
  GVariantBuilder rebuilt;
  g_variant_builder_init(&rebuilt, G_VARIANT_TYPE_TUPLE);
  // GVariants are immutable, so the tuple is rebuilt. For Start's (osa{sv}) n is 3: children 0 and
  // 1 are copied here and child 2, the options, is remade below.
  for (gsize i = 0; i + 1 < n; ++i) {
    VariantRef child(g_variant_get_child_value(call.get(), i));
    g_variant_builder_add_value(&rebuilt, child.get());
  }
  VariantRef options(g_variant_get_child_value(call.get(), n - 1));
  GVariantBuilder withToken;
  g_variant_builder_init(&withToken, G_VARIANT_TYPE_VARDICT);
  GVariantIter iter;
  g_variant_iter_init(&iter, options.get());
  const char* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from the options, while each value comes as a new reference that has to be
  // dropped after the builder has taken its own.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    g_variant_builder_add(&withToken, "{sv}", key, value);
    g_variant_unref(value);
  }
  g_variant_builder_add(&withToken, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add_value(&rebuilt, g_variant_builder_end(&withToken));

  SignalWait response(bus_, "org.freedesktop.portal.Request", "Response", path);
  // The reply holds only the Request's handle; the outcome arrives in the Response awaited next.
  bus_.call({kPortal, kPortalPath, kScreenCast, method}, g_variant_builder_end(&rebuilt), "(o)");
  auto answer = response.wait(bound);
  if (!answer) {
    // Never leave the request behind: a late answer would go to nobody.
    bus_.tryCall({kPortal, path, "org.freedesktop.portal.Request", "Close"}, nullptr);
    throw std::runtime_error("ScreenCast " + method + " had no response within " +
                             std::to_string(bound.count()) + " ms");
  }
  std::uint32_t code = 2;
  // The @ hands out the results dictionary itself as a new reference, without unpacking it.
  g_variant_get(answer->get(), "(u@a{sv})", &code, results);
  return code;
}

void PortalScreenCast::selectSources(const PortalSelection& selection) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(selection.types));
  g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
  g_variant_builder_add(&options, "{sv}", "cursor_mode",
                        g_variant_new_uint32(selection.cursorMode));
  // A mode of 0 is left out of the options altogether, as is an empty restore token.
  if (selection.persistMode)
    g_variant_builder_add(&options, "{sv}", "persist_mode",
                          g_variant_new_uint32(selection.persistMode));
  if (!selection.restoreToken.empty())
    g_variant_builder_add(&options, "{sv}", "restore_token",
                          g_variant_new_string(selection.restoreToken.c_str()));
  GVariant* results = nullptr;
  std::uint32_t code = request(
      "SelectSources", g_variant_new("(oa{sv})", session_.c_str(), &options), &results, kStepBound);
  VariantRef owned(results);
  if (code != 0)
    throw std::runtime_error("ScreenCast SelectSources answered " + std::to_string(code));
}

PortalStart PortalScreenCast::start(std::chrono::milliseconds bound) {
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  GVariant* results = nullptr;
  PortalStart out;
  out.response =
      request("Start", g_variant_new("(osa{sv})", session_.c_str(), "", &options), &results, bound);
  VariantRef owned(results);
  // When the start was not granted, only `response` is meaningful and the other fields keep their
  // defaults.
  if (out.response != 0) return out;
  const char* token = nullptr;
  if (g_variant_lookup(results, "restore_token", "&s", &token)) out.restoreToken = token;
  // Gives null when the key is absent or has another type, hence the null check before the
  // children are counted.
  VariantRef streams(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (!streams || g_variant_n_children(streams.get()) == 0)
    throw std::runtime_error("ScreenCast Start granted no stream");
  VariantRef first(g_variant_get_child_value(streams.get(), 0));
  VariantRef props(g_variant_get_child_value(first.get(), 1));
  // Each stream is a pair of node id and properties. Only the first is read, since selectSources()
  // asks for a single source.
  VariantRef node(g_variant_get_child_value(first.get(), 0));
  out.node = g_variant_get_uint32(node.get());
  // A lookup that finds nothing leaves its outputs alone, so a missing property shows as 0.
  g_variant_lookup(props.get(), "source_type", "u", &out.sourceType);
  g_variant_lookup(props.get(), "size", "(ii)", &out.width, &out.height);
  return out;
}

int PortalScreenCast::openPipeWireRemote() {
  int fd = -1;
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  bus_.callWithFd({kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote"},
                  g_variant_new("(oa{sv})", session_.c_str(), &options), "(h)", &fd, kStepBound);
  if (fd < 0) throw std::runtime_error("ScreenCast OpenPipeWireRemote gave no fd");
  return fd;
}

}  // namespace scm::harness
