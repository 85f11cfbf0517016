// The window list: the top-level client windows, in stacking order, with what the content
// listing needs of each. All requests of one stage go out in one batch; a window that vanishes
// meanwhile answers with an error and is left out.

#include <xcb/res.h>

#include <algorithm>

#include "CaptureModule/platform/x11/Properties.h"
#include "CaptureModule/platform/x11/RawContent.h"

namespace scm::x11 {

namespace {

constexpr std::uint32_t kWmStateWithdrawn = 0;
constexpr std::uint32_t kWmStateIconic = 3;

// A reply, or null when the request failed for this window only. A lost connection throws.
template <typename T, typename Cookie>
Reply<T> replyFor(XConnection& x, Cookie cookie, const char* what) {
  rt::ErrorRef error;
  auto reply = x.reply<T>(cookie, &error, what);
  if (!reply && (x.lost() || (error && error->code() == kErrorTimedOut))) rt::raise(error);
  return reply;
}

// The window manager's stacking list, when a live window manager publishes one.
std::optional<std::vector<xcb_window_t>> stackingList(XConnection& x) {
  xcb_connection_t* c = x.xcb();
  const Atoms& a = x.atoms();
  xcb_window_t root = x.screen().root;
  auto stackCookie = requestProperty(c, root, a.netClientListStacking, XCB_ATOM_WINDOW, 1 << 16);
  auto checkCookie = requestProperty(c, root, a.netSupportingWmCheck, XCB_ATOM_WINDOW, 1);
  auto stack = replyFor<xcb_get_property_reply_t>(x, stackCookie, "GetProperty(stacking)");
  auto check = replyFor<xcb_get_property_reply_t>(x, checkCookie, "GetProperty(wm check)");
  auto list = listProperty(stack.get());
  auto checkIds = listProperty(check.get());
  if (!list || !checkIds || checkIds->empty()) return std::nullopt;
  // A window manager that has gone leaves its properties behind; its check window has not.
  xcb_window_t checkWindow = checkIds->front();
  auto again = replyFor<xcb_get_property_reply_t>(
      x, requestProperty(c, checkWindow, a.netSupportingWmCheck, XCB_ATOM_WINDOW, 1),
      "GetProperty(wm check window)");
  auto confirm = listProperty(again.get());
  if (!confirm || confirm->empty() || confirm->front() != checkWindow) return std::nullopt;
  return std::vector<xcb_window_t>(list->begin(), list->end());
}

bool hasWmState(XConnection& x, const Reply<xcb_get_property_reply_t>& reply) {
  return reply && reply->type == x.atoms().wmState && reply->format == 32 &&
         xcb_get_property_value_length(reply.get()) >= 4;
}

// Without a stacking list: the root's children bottom to top; for each, the client is the
// child itself or, under a window manager that reparents, its child that carries WM_STATE.
// Without any window manager nobody sets WM_STATE, so a mapped child with neither is taken as
// an unmanaged client.
std::vector<xcb_window_t> treeClients(XConnection& x) {
  xcb_connection_t* c = x.xcb();
  const Atoms& a = x.atoms();
  auto tree = replyFor<xcb_query_tree_reply_t>(x, xcb_query_tree(c, x.screen().root), "QueryTree");
  if (!tree) return {};
  std::vector<xcb_window_t> children(
      xcb_query_tree_children(tree.get()),
      xcb_query_tree_children(tree.get()) + xcb_query_tree_children_length(tree.get()));
  struct Stage {
    xcb_get_property_cookie_t state;
    xcb_query_tree_cookie_t tree;
    xcb_get_window_attributes_cookie_t attributes;
  };
  std::vector<Stage> stages;
  for (auto w : children)
    stages.push_back({requestProperty(c, w, a.wmState, a.wmState, 2), xcb_query_tree(c, w),
                      xcb_get_window_attributes(c, w)});
  struct Pending {
    std::size_t child;
    std::vector<xcb_window_t> grandchildren;
    std::vector<xcb_get_property_cookie_t> states;
  };
  std::vector<std::optional<xcb_window_t>> clients(children.size());
  std::vector<Pending> pending;
  for (std::size_t i = 0; i < children.size(); ++i) {
    auto state = replyFor<xcb_get_property_reply_t>(x, stages[i].state, "GetProperty(WM_STATE)");
    auto subtree = replyFor<xcb_query_tree_reply_t>(x, stages[i].tree, "QueryTree");
    auto attributes =
        replyFor<xcb_get_window_attributes_reply_t>(x, stages[i].attributes, "GetWindowAttributes");
    if (!attributes) continue;  // gone
    if (hasWmState(x, state)) {
      clients[i] = children[i];
      continue;
    }
    Pending p{i, {}, {}};
    if (subtree) {
      auto* kids = xcb_query_tree_children(subtree.get());
      p.grandchildren.assign(kids, kids + xcb_query_tree_children_length(subtree.get()));
      for (auto g : p.grandchildren)
        p.states.push_back(requestProperty(c, g, a.wmState, a.wmState, 2));
    }
    // A mapped window nobody manages is a client of its own (no window manager at all).
    if (attributes->map_state != XCB_MAP_STATE_UNMAPPED &&
        attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
      clients[i] = children[i];
    pending.push_back(std::move(p));
  }
  for (auto& p : pending) {
    for (std::size_t k = 0; k < p.states.size(); ++k) {
      auto state = replyFor<xcb_get_property_reply_t>(x, p.states[k], "GetProperty(WM_STATE)");
      if (hasWmState(x, state) && clients[p.child] != p.grandchildren[k]) {
        clients[p.child] = p.grandchildren[k];
        // Drain the rest of the batch before moving on.
        for (++k; k < p.states.size(); ++k)
          replyFor<xcb_get_property_reply_t>(x, p.states[k], "GetProperty(WM_STATE)");
        break;
      }
    }
  }
  std::vector<xcb_window_t> out;
  for (auto& client : clients)
    if (client) out.push_back(*client);
  return out;
}

bool containsAny(const std::optional<std::vector<std::uint32_t>>& list,
                 std::initializer_list<xcb_atom_t> atoms) {
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](std::uint32_t v) {
    return std::find(atoms.begin(), atoms.end(), v) != atoms.end();
  });
}

}  // namespace

std::vector<WindowInfo> queryWindows(XConnection& x) {
  x.throwIfLost();
  xcb_connection_t* c = x.xcb();
  const Atoms& a = x.atoms();
  xcb_window_t root = x.screen().root;
  auto stacking = stackingList(x);
  std::vector<xcb_window_t> clients = stacking ? *stacking : treeClients(x);
  // A client listed under a stacking list but without WM_STATE is still managed; one in the
  // tree fallback was found by WM_STATE or by being mapped. Both are described alike below.

  struct Batch {
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t netName, name, klass, role, pid, state, netState, type;
    std::optional<xcb_res_query_client_ids_cookie_t> ids;
  };
  std::vector<Batch> batches;
  batches.reserve(clients.size());
  for (auto w : clients) {
    Batch b{xcb_get_window_attributes(c, w),
            xcb_get_geometry(c, w),
            xcb_translate_coordinates(c, w, root, 0, 0),
            requestProperty(c, w, a.netWmName, a.utf8String),
            requestProperty(c, w, XCB_ATOM_WM_NAME),
            requestProperty(c, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING),
            requestProperty(c, w, a.wmWindowRole),
            requestProperty(c, w, a.netWmPid, XCB_ATOM_CARDINAL, 1),
            requestProperty(c, w, a.wmState, a.wmState, 2),
            requestProperty(c, w, a.netWmState, XCB_ATOM_ATOM, 64),
            requestProperty(c, w, a.netWmWindowType, XCB_ATOM_ATOM, 64),
            std::nullopt};
    if (x.hasRes()) {
      xcb_res_client_id_spec_t query{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
      b.ids = xcb_res_query_client_ids(c, 1, &query);
    }
    batches.push_back(b);
  }

  std::vector<WindowInfo> windows;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    Batch& b = batches[i];
    // Every reply is collected, even for a window already known to be gone, so that nothing
    // is left waiting in the connection.
    auto attributes =
        replyFor<xcb_get_window_attributes_reply_t>(x, b.attributes, "GetWindowAttributes");
    auto geometry = replyFor<xcb_get_geometry_reply_t>(x, b.geometry, "GetGeometry");
    auto origin = replyFor<xcb_translate_coordinates_reply_t>(x, b.origin, "TranslateCoordinates");
    auto netName = replyFor<xcb_get_property_reply_t>(x, b.netName, "GetProperty(_NET_WM_NAME)");
    auto name = replyFor<xcb_get_property_reply_t>(x, b.name, "GetProperty(WM_NAME)");
    auto klass = replyFor<xcb_get_property_reply_t>(x, b.klass, "GetProperty(WM_CLASS)");
    auto role = replyFor<xcb_get_property_reply_t>(x, b.role, "GetProperty(WM_WINDOW_ROLE)");
    auto pid = replyFor<xcb_get_property_reply_t>(x, b.pid, "GetProperty(_NET_WM_PID)");
    auto state = replyFor<xcb_get_property_reply_t>(x, b.state, "GetProperty(WM_STATE)");
    auto netState = replyFor<xcb_get_property_reply_t>(x, b.netState, "GetProperty(_NET_WM_STATE)");
    auto type = replyFor<xcb_get_property_reply_t>(x, b.type, "GetProperty(_NET_WM_WINDOW_TYPE)");
    Reply<xcb_res_query_client_ids_reply_t> ids;
    if (b.ids) ids = replyFor<xcb_res_query_client_ids_reply_t>(x, *b.ids, "ResQueryClientIds");
    if (!attributes || !geometry || !origin) continue;  // the window is gone

    auto wmState = listProperty(state.get());
    if (!stacking && wmState && !wmState->empty() && wmState->front() == kWmStateWithdrawn)
      continue;

    WindowInfo info{};
    info.id = clients[i];
    info.x = origin->dst_x;
    info.y = origin->dst_y;
    info.width = geometry->width;
    info.height = geometry->height;
    info.title = textProperty(netName.get(), a);
    if (!info.title) info.title = textProperty(name.get(), a);
    if (auto names = classProperty(klass.get())) {
      info.instanceName = names->first;
      info.className = names->second;
    }
    // STRING by convention; a toolkit that writes UTF8_STRING is read as well. An empty role
    // says nothing of what the window is.
    info.role = textProperty(role.get(), a);
    if (info.role && info.role->empty()) info.role.reset();
    info.pid = 0;
    if (ids) {
      for (auto it = xcb_res_query_client_ids_ids_iterator(ids.get()); it.rem;
           xcb_res_client_id_value_next(&it)) {
        // The query asked for the local-client pid only, so every value answers that mask;
        // an empty one means the server does not know the pid.
        if (xcb_res_client_id_value_value_length(it.data) >= 1) {
          info.pid = std::int32_t(*xcb_res_client_id_value_value(it.data));
          break;
        }
      }
    }
    if (info.pid <= 0) {
      auto pids = listProperty(pid.get());
      info.pid = pids && !pids->empty() ? std::int32_t(pids->front()) : 0;
      if (info.pid < 0) info.pid = 0;
    }
    info.viewable = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    auto states = listProperty(netState.get());
    info.hidden = (wmState && !wmState->empty() && wmState->front() == kWmStateIconic) ||
                  containsAny(states, {a.netWmStateHidden});
    // A window manager that has gone leaves its states behind and maps its windows again.
    if (!stacking && info.viewable) info.hidden = false;
    auto types = listProperty(type.get());
    info.desktop = containsAny(types, {a.netWmWindowTypeDesktop});
    info.transientUi = attributes->override_redirect != 0 ||
                       containsAny(types, {a.netWmWindowTypeMenu, a.netWmWindowTypeDropdownMenu,
                                           a.netWmWindowTypePopupMenu, a.netWmWindowTypeTooltip,
                                           a.netWmWindowTypeNotification, a.netWmWindowTypeCombo,
                                           a.netWmWindowTypeDnd});
    windows.push_back(std::move(info));
  }
  return windows;
}

}  // namespace scm::x11
