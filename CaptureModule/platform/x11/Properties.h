#pragma once
// Reading window properties: one GetProperty request per property (sent in a batch by the
// caller, collected through XConnection's bounded waits), and typed readers of the replies
// that answer std::nullopt when the property is absent or of another type or format.

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CaptureModule/platform/x11/XConnection.h"

namespace scm::x11 {

// Asks for up to `maxLength32` 32-bit units of the property (any type unless `type` is given).
xcb_get_property_cookie_t requestProperty(xcb_connection_t* c, xcb_window_t window,
                                          xcb_atom_t property,
                                          xcb_atom_t type = XCB_GET_PROPERTY_TYPE_ANY,
                                          std::uint32_t maxLength32 = 16384);

// Text: UTF8_STRING as UTF-8 (invalid bytes replaced), STRING and COMPOUND_TEXT as Latin-1
// converted to UTF-8. An empty property is an empty text, not an absent one.
std::optional<std::string> textProperty(const xcb_get_property_reply_t* reply, const Atoms& atoms);
// A list of 32-bit values (WINDOW, ATOM, CARDINAL lists; format 32).
std::optional<std::vector<std::uint32_t>> listProperty(const xcb_get_property_reply_t* reply);
// WM_CLASS: the instance name and the class name (two NUL-terminated Latin-1 strings).
std::optional<std::pair<std::string, std::string>> classProperty(
    const xcb_get_property_reply_t* reply);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string validUtf8(std::string_view bytes);
// Latin-1 bytes as UTF-8.
std::string latin1ToUtf8(std::string_view bytes);

}  // namespace scm::x11
