#pragma once
// What the user granted through the portal: one restore token per source, kept in a file of
// the module's own (<folder>/restore-tokens, mode 0600, in a folder of mode 0700), so that a
// source granted once starts without a dialog in later processes too. Owned by the desktop;
// thread-safe (one lock; the file is read on every use, so a change made by another process
// or a test is seen).
//
// - A token is taken (removed) when a start uses it and the token that start answers is put
//   back, so one the portal rejected is never offered again.
// - Keys name sources: "display:<id>", "window:<id>".
// - A file that cannot be read or written is said in the log (once per reason); the tokens are
//   a convenience, so that never fails a capture.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace scm::wayland {

struct RestoreToken {
  std::string key;
  std::string token;
  int width = 0, height = 0;  // of the source when it was granted (0: unknown)
  std::string title;          // of a window, when known
};

class RestoreTokens {
 public:
  explicit RestoreTokens(std::string folder);

  std::optional<RestoreToken> take(const std::string& key);
  std::optional<RestoreToken> find(const std::string& key) const;
  void put(RestoreToken token);  // replaces the entry of the same key
  std::vector<RestoreToken> all() const;
  const std::string& path() const { return path_; }

  static std::string displayKey(std::uint32_t displayID);
  static std::string windowKey(std::uint32_t windowID);

 private:
  // Under mutex_; what went wrong goes to `problem` (said once the lock is released).
  std::vector<RestoreToken> load(std::string& problem) const;
  void save(const std::vector<RestoreToken>& tokens, std::string& problem) const;

  const std::string folder_;
  const std::string path_;
  mutable std::mutex mutex_;
};

}  // namespace scm::wayland
