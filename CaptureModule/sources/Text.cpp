#include "CaptureModule/sources/Text.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace scm::sources {
namespace {

const utf8proc_uint8_t* bytes(std::string_view text) {
  return reinterpret_cast<const utf8proc_uint8_t*>(text.data());
}

bool isWhitespaceOrNewline(utf8proc_int32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const utf8proc_category_t category = utf8proc_category(c);
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL ||
         category == UTF8PROC_CATEGORY_ZP;
}

// Decodes the scalar that starts at `offset`; its byte length, or -1 when the bytes there are
// not valid UTF-8.
utf8proc_ssize_t decodeAt(std::string_view text, std::size_t offset, utf8proc_int32_t& c) {
  auto rest = static_cast<utf8proc_ssize_t>(text.size() - offset);
  utf8proc_ssize_t length = utf8proc_iterate(bytes(text) + offset, rest, &c);
  return length > 0 ? length : -1;
}

}  // namespace

std::string trimWhitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t length = decodeAt(text, begin, c);
    if (length < 0 || !isWhitespaceOrNewline(c)) break;
    begin += static_cast<std::size_t>(length);
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last scalar (at most three continuation bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t length = decodeAt(text.substr(0, end), start, c);
    if (length < 0 || start + static_cast<std::size_t>(length) != end || !isWhitespaceOrNewline(c))
      break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string replaceAll(std::string_view text, std::string_view pattern,
                       std::string_view replacement) {
  if (pattern.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(pattern); at != std::string_view::npos;
       at = text.find(pattern, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + pattern.size();
  }
  out.append(text.substr(from));
  return out;
}

std::string canonicalOrderKey(std::string_view text) {
  if (text.empty()) return {};
  utf8proc_uint8_t* composed = nullptr;
  utf8proc_ssize_t length =
      utf8proc_map(bytes(text), static_cast<utf8proc_ssize_t>(text.size()), &composed,
                   utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // utf8proc allocates the result with malloc; it is released with free.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(composed, &std::free);
  if (length < 0 || !composed) return std::string(text);
  // UTF-8 byte order is code-point order, so the composed bytes are the key.
  return std::string(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(length));
}

std::string lowercased(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  while (offset < text.size()) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t length = decodeAt(text, offset, c);
    if (length < 0) break;
    utf8proc_uint8_t encoded[4];
    utf8proc_ssize_t written = utf8proc_encode_char(utf8proc_tolower(c), encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(written));
    offset += static_cast<std::size_t>(length);
  }
  if (offset == text.size()) return out;
  // Not valid UTF-8: lower-case the ASCII letters and keep every other byte.
  out.assign(text);
  for (char& byte : out)
    if (byte >= 'A' && byte <= 'Z') byte = static_cast<char>(byte - 'A' + 'a');
  return out;
}

}  // namespace scm::sources
