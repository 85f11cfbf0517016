// The owning application of a window: its identifier and its name, from WM_CLASS or the
// process behind the window.

#include <cctype>
#include <fstream>

#include "CaptureModule/platform/x11/RawContent.h"

namespace scm::x11 {

std::string processName(std::int32_t pid) {
  if (pid <= 0) return {};
  // The kernel cuts this name to 15 characters, so a longer program name comes back shortened.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name)) return {};
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  return name;
}

// The order matters for matching: selections compare against the first non-empty of these, and the
// result is empty when all three fail.
std::string applicationIdentifier(const WindowInfo& window) {
  if (!window.className.empty()) return window.className;
  if (!window.instanceName.empty()) return window.instanceName;
  return processName(window.pid);
}

std::string applicationName(const WindowInfo& window) {
  std::string source = applicationIdentifier(window);
  // Keeps the part after the last dot: "org.example.text-editor" gives "text-editor" and finally
  // "Text Editor". A trailing dot leaves the string whole.
  if (auto dot = source.rfind('.'); dot != std::string::npos && dot + 1 < source.size())
    source = source.substr(dot + 1);
  std::string name;
  bool wordStart = true;
  for (char ch : source) {
    if (ch == '-' || ch == '_') {
      name.push_back(' ');
      wordStart = true;
      continue;
    }
    auto byte = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters and are copied unchanged.
    name.push_back(wordStart && byte < 0x80 ? char(std::toupper(byte)) : ch);
    wordStart = false;
  }
  return name;
}

}  // namespace scm::x11
