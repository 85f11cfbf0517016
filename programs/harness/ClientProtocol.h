#pragma once
// The line protocol between TestClient and scm-x11-client over the client's standard input and
// output. One request per line, one reply line per request ("ok [values...]" or
// "error <message>"); strings travel as hex so that titles may hold any UTF-8 and spaces.
// The client writes "ready" once it is connected to the X server.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace scm::harness::protocol {

inline std::string hex(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  // An empty string still makes a word of its own.
  return out.empty() ? "-" : out;
}

inline std::optional<std::string> unhex(std::string_view word) {
  if (word == "-") return std::string();
  if (word.size() % 2 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < word.size(); i += 2) {
    int hi = value(word[i]), lo = value(word[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

inline std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One request as a client reads it: its words, and the next argument to take.
struct Request {
  std::vector<std::string> words;
  std::size_t next = 1;
  std::string text() {
    if (next >= words.size()) throw std::runtime_error("too few arguments");
    auto t = protocol::unhex(words[next++]);
    if (!t) throw std::runtime_error("bad text argument");
    return *t;
  }
  long long number(long long low, long long high) {
    if (next >= words.size()) throw std::runtime_error("too few arguments");
    const std::string& w = words[next++];
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(w.c_str(), &end, 10);
    if (errno != 0 || end == w.c_str() || *end != '\0' || v < low || v > high)
      throw std::runtime_error("bad number '" + w + "'");
    return v;
  }
};

}  // namespace scm::harness::protocol
