#pragma once
// A benchmark's own numeric flags ("--seconds=20") taken out of its command line before Google
// Benchmark reads the rest. Plain function; main()'s thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scm::bench {

// Sets each named value from its flag and returns the other arguments (argv[0] first), for
// benchmark::Initialize. A flag's value that is no number throws std::invalid_argument.
inline std::vector<char*> takeNumberFlags(
    int argc, char** argv, const std::vector<std::pair<std::string, double*>>& flags) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    bool taken = false;
    for (const auto& [name, value] : flags)
      if (arg.rfind("--" + name + "=", 0) == 0) {
        *value = std::stod(std::string(arg.substr(name.size() + 3)));
        taken = true;
      }
    if (!taken) rest.push_back(argv[i]);
  }
  return rest;
}

}  // namespace scm::bench
