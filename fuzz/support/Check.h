#pragma once
// Checks of the fuzz targets. A failed check prints what was expected and aborts, so libFuzzer
// reports the input as a crash and keeps it (crash-<hash>) for the corpus.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace scm::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s%s%.*s\n", static_cast<int>(what.size()),
               what.data(), detail.empty() ? "" : ": ", static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

}  // namespace scm::fuzz
