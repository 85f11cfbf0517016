#pragma once
// What the call host needs of GStreamer's WebRTC library and of libnice, reached at run time
// instead of through their development headers: webrtcbin is driven through its GObject signals
// and properties, its session-description boxed type is found by name once the plugin is
// loaded, enums are read by their nicks, and libnice's four address calls are declared here
// and bound from the runtime library (libnice.so.10) by the linker.
//
// Why: Debian ships the WebRTC headers only in libgstreamer-plugins-bad1.0-dev, which depends
// on OpenCV's development packages (about 650 MB installed); the runtime packages that a call
// needs anyway are a few MB. Free functions; any thread once webrtcbin's plugin is loaded.

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <optional>
#include <string>

namespace scm::call::webrtc {

// The session-description boxed value's layout ({type, sdp}), which is the library's public
// and stable ABI; read only through the functions below.
struct SessionDescription {
  int type;  // GstWebRTCSDPType
  GstSDPMessage* sdp;
};

// The boxed type's GType ("GstWebRTCSessionDescription"); 0 before webrtcbin is loaded.
GType sessionDescriptionType();

// The SDP text of a description taken from a promise reply field ("offer"/"answer").
std::optional<std::string> descriptionText(const GstStructure* reply, const char* field);

// A new boxed description of `typeNick` ("answer", "offer") from SDP text, or null when the
// text does not parse. Free with freeDescription.
gpointer newDescription(const char* typeNick, const std::string& sdpText);
void freeDescription(gpointer description);

// The nick of an enum property's current value ("connected", "complete"), or "".
std::string enumNick(GObject* object, const char* property);

// Makes `rtc`'s ICE agent gather candidates on 127.0.0.1 only: libnice leaves loopback out of
// its host candidates, and once one local address is given it gathers on no other. False
// (with `error` set) when the agent cannot be reached.
bool restrictIceToLoopback(GstElement* rtc, std::string& error);

}  // namespace scm::call::webrtc
