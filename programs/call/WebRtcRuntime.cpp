/*
 * Reads and makes webrtcbin's session descriptions, names its enum states and limits its ICE agent
 * to loopback, using GLib's runtime type system. The description types are looked up by name, so
 * they are found only once a library has registered them; before that, reading or making a
 * description gives nothing. The caller owns what newDescription() returns and releases it with
 * freeDescription().
 */
#include "programs/call/WebRtcRuntime.h"

#include "programs/call/GstHandles.h"

// libnice's address calls, as its public API declares them; the types stay opaque here.
extern "C" {
struct _NiceAddress;
struct _NiceAgent;
_NiceAddress* nice_address_new(void);
void nice_address_free(_NiceAddress* address);
gboolean nice_address_set_from_string(_NiceAddress* address, const gchar* text);
gboolean nice_agent_add_local_address(_NiceAgent* agent, const _NiceAddress* address);
}

namespace scm::call::webrtc {

GType sessionDescriptionType() { return g_type_from_name("GstWebRTCSessionDescription"); }

std::optional<std::string> descriptionText(const GstStructure* reply, const char* field) {
  if (!reply) return std::nullopt;
  const GValue* value = gst_structure_get_value(reply, field);
  // A type id of 0 means the type is not registered, and no value may count as a match then.
  if (!value || G_VALUE_TYPE(value) != sessionDescriptionType() || sessionDescriptionType() == 0)
    return std::nullopt;
  const auto* description = static_cast<const SessionDescription*>(g_value_get_boxed(value));
  if (!description || !description->sdp) return std::nullopt;
  GCharRef text(gst_sdp_message_as_text(description->sdp));
  if (!text) return std::nullopt;
  return std::string(text.get());
}

gpointer newDescription(const char* typeNick, const std::string& sdpText) {
  GType boxed = sessionDescriptionType();
  GType sdpType = g_type_from_name("GstWebRTCSDPType");
  if (boxed == 0 || sdpType == 0) return nullptr;
  auto* enumClass = static_cast<GEnumClass*>(g_type_class_ref(sdpType));
  GEnumValue* type = g_enum_get_value_by_nick(enumClass, typeNick);
  // The number is copied out because the entry belongs to the class released below; -1 marks an
  // unknown nick.
  int typeValue = type ? type->value : -1;
  g_type_class_unref(enumClass);
  if (typeValue < 0) return nullptr;
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(sdpText.c_str(), &sdp) != GST_SDP_OK || !sdp) return nullptr;
  // Text can parse without error and yet hold no media section; such a description is refused.
  if (gst_sdp_message_medias_len(sdp) == 0) {
    gst_sdp_message_free(sdp);
    return nullptr;
  }
  // The boxed copy makes the library's own value (its copy function copies the message).
  SessionDescription local{typeValue, sdp};
  // local only lends sdp to the copy, so the message parsed here is still ours to free.
  gpointer description = g_boxed_copy(boxed, &local);
  gst_sdp_message_free(sdp);
  return description;
}

void freeDescription(gpointer description) {
  if (description) g_boxed_free(sessionDescriptionType(), description);
}

std::string enumNick(GObject* object, const char* property) {
  GParamSpec* param = g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
  // A missing or non-enum property gives an empty string, which matches no state name.
  if (!param || !G_IS_PARAM_SPEC_ENUM(param)) return {};
  gint value = 0;
  g_object_get(object, property, &value, nullptr);
  GEnumValue* entry = g_enum_get_value(G_PARAM_SPEC_ENUM(param)->enum_class, value);
  return entry ? entry->value_nick : "";
}

bool restrictIceToLoopback(GstElement* rtc, std::string& error) {
  GObject* ice = nullptr;
  g_object_get(rtc, "ice-agent", &ice, nullptr);
  ObjectRef iceRef(ice);
  if (!ice || !g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
    error = "webrtcbin's ICE agent is not libnice's";
    return false;
  }
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  ObjectRef agentRef(agent);
  if (!agent) {
    error = "webrtcbin's ICE agent has no libnice agent";
    return false;
  }
  _NiceAddress* address = nice_address_new();
  // Once a local address is added, libnice gathers on it instead of on every interface it finds,
  // so this must happen before gathering starts.
  bool added = nice_address_set_from_string(address, "127.0.0.1") &&
               nice_agent_add_local_address(reinterpret_cast<_NiceAgent*>(agent), address);
  nice_address_free(address);
  if (!added) error = "libnice did not take 127.0.0.1 as a local address";
  return added;
}

}  // namespace scm::call::webrtc
