/*
 * Turns raw GetProperty replies into C++ values. A caller sends requestProperty(), collects the
 * reply itself and hands it to the reader that fits; text then passes through one of the two
 * converters at the end, so the strings that come out are valid UTF-8. The readers copy the data
 * and do not free the reply.
 */
#include "CaptureModule/platform/x11/Properties.h"

#include <cstring>

namespace scm::x11 {

xcb_get_property_cookie_t requestProperty(xcb_connection_t* c, xcb_window_t window,
                                          xcb_atom_t property, xcb_atom_t type,
                                          std::uint32_t maxLength32) {
  // Reads from offset 0 without deleting the property. A longer value is cut: the default of 16384
  // units allows 65536 bytes.
  return xcb_get_property(c, 0, window, property, type, 0, maxLength32);
}

namespace {

std::string_view bytesOf(const xcb_get_property_reply_t* reply) {
  auto length = xcb_get_property_value_length(reply);
  if (length <= 0) return {};
  return {static_cast<const char*>(xcb_get_property_value(reply)), std::size_t(length)};
}

}  // namespace

std::optional<std::string> textProperty(const xcb_get_property_reply_t* reply, const Atoms& atoms) {
  if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
  std::string_view bytes = bytesOf(reply);
  if (reply->type == atoms.utf8String) return validUtf8(bytes);
  // STRING is Latin-1; COMPOUND_TEXT's plain part is too (its escapes are left as they are).
  return latin1ToUtf8(bytes);
}

std::optional<std::vector<std::uint32_t>> listProperty(const xcb_get_property_reply_t* reply) {
  if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 32) return std::nullopt;
  auto length = xcb_get_property_value_length(reply);
  // The length is in bytes and the values are packed four bytes each, so a length of 12 gives 3
  // values. A present but empty list gives an empty vector, not nullopt.
  std::vector<std::uint32_t> values(std::size_t(length > 0 ? length : 0) / 4);
  if (!values.empty()) std::memcpy(values.data(), xcb_get_property_value(reply), values.size() * 4);
  return values;
}

std::optional<std::pair<std::string, std::string>> classProperty(
    const xcb_get_property_reply_t* reply) {
  if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8) return std::nullopt;
  std::string_view bytes = bytesOf(reply);
  // For "xterm\0XTerm\0" the first NUL is at 5 and the class starts at 6. Without a NUL the whole
  // value is the instance and the class stays empty.
  auto end = bytes.find('\0');
  std::string_view instance = bytes.substr(0, end);
  std::string_view klass;
  if (end != std::string_view::npos) {
    klass = bytes.substr(end + 1);
    klass = klass.substr(0, klass.find('\0'));
  }
  return std::pair{latin1ToUtf8(instance), latin1ToUtf8(klass)};
}

std::string latin1ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char ch : bytes) {
    if (ch < 0x80) {
      out.push_back(char(ch));
    } else {
      // Two bytes hold any value from 0x80 to 0xFF: 0xE9 becomes 0xC3 0xA9.
      out.push_back(char(0xC0 | (ch >> 6)));
      out.push_back(char(0x80 | (ch & 0x3F)));
    }
  }
  return out;
}

std::string validUtf8(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t length = b < 0x80           ? 1
                         : (b >> 5) == 0x6  ? 2
                         : (b >> 4) == 0xE  ? 3
                         : (b >> 3) == 0x1E ? 4
                                            : 0;
    bool ok = length > 0 && i + length <= bytes.size();
    std::uint32_t code = length == 1   ? b
                         : length == 2 ? (b & 0x1F)
                         : length == 3 ? (b & 0x0F)
                                       : (b & 0x07);
    for (std::size_t k = 1; ok && k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      ok = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are invalid too.
    if (ok && length > 1) {
      // Indexed by sequence length: the smallest code that needs that many bytes. C0 AF decodes to
      // 0x2F, below 0x80, and is refused.
      static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = code >= kMinimum[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    }
    if (ok) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      // Skips one byte only, so valid text after a broken lead byte survives: C3 41 becomes U+FFFD
      // and "A".
      ++i;
    }
  }
  return out;
}

}  // namespace scm::x11
