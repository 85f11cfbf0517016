/*
 * Stores the tokens as one text line each and rewrites the whole file on every change: take() and
 * put() load all entries, alter the list in memory and save it back within one hold of mutex_.
 * load() and save() do not lock, so their caller must hold the mutex; find() gets its entries
 * through all(), which takes it. Problems come back as a string, which is logged once the lock is
 * gone.
 */
#include "CaptureModule/platform/wayland/RestoreTokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "CaptureModule/platform/wayland/LogOnce.h"

namespace scm::wayland {

namespace {

// Said after the store's lock is released: the log has a lock of its own.
void sayTokenProblem(const std::string& what) {
  if (!what.empty()) logOnce("⚠️ Wayland restore tokens: " + what);
}

// Fields are tab-separated; a title keeps everything after the fourth tab.
std::optional<RestoreToken> parse(const std::string& line) {
  // "display:3\tabc\t1920\t1080\t" gives four fields and an empty title; with only three tabs the
  // loop ends at three fields and the line is dropped.
  std::vector<std::string> fields;
  std::size_t at = 0;
  while (fields.size() < 4) {
    std::size_t tab = line.find('\t', at);
    if (tab == std::string::npos) break;
    fields.push_back(line.substr(at, tab - at));
    at = tab + 1;
  }
  if (fields.size() != 4 || fields[0].empty() || fields[1].empty()) return std::nullopt;
  // atoi gives 0 for text that is no number, which reads as an unknown size.
  RestoreToken token{fields[0], fields[1], std::atoi(fields[2].c_str()),
                     std::atoi(fields[3].c_str()), line.substr(at)};
  return token;
}

// Turns separators into spaces, so that a tab or line break inside a value cannot shift the
// columns or start a new line for parse().
std::string clean(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

RestoreTokens::RestoreTokens(std::string folder)
    : folder_(std::move(folder)), path_(folder_ + "/restore-tokens") {}

std::string RestoreTokens::displayKey(std::uint32_t displayID) {
  return "display:" + std::to_string(displayID);
}

std::string RestoreTokens::windowKey(std::uint32_t windowID) {
  return "window:" + std::to_string(windowID);
}

std::vector<RestoreToken> RestoreTokens::load(std::string& problem) const {
  std::vector<RestoreToken> tokens;
  std::ifstream in(path_);
  if (!in) {
    // A missing file is just an empty store, so it is not reported.
    if (errno != ENOENT) problem = "cannot read " + path_ + ": " + std::strerror(errno);
    return tokens;
  }
  std::string line;
  while (std::getline(in, line))
    if (auto token = parse(line)) tokens.push_back(std::move(*token));
  return tokens;
}

void RestoreTokens::save(const std::vector<RestoreToken>& tokens, std::string& problem) const {
  // The folder and the file are the user's alone: a token lets its holder capture a screen.
  std::string partial;
  // mkdir makes one level at a time: "/a/b" tries "/a", then "/a/b". The search starts at 1 to
  // skip the leading slash, which would give an empty path.
  for (std::size_t at = folder_.find('/', 1);; at = folder_.find('/', at + 1)) {
    partial = folder_.substr(0, at);
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      problem = "cannot make " + partial + ": " + std::strerror(errno);
      return;
    }
    if (at == std::string::npos) break;
  }
  std::ostringstream text;
  for (const auto& t : tokens)
    text << clean(t.key) << '\t' << clean(t.token) << '\t' << t.width << '\t' << t.height << '\t'
         << clean(t.title) << '\n';
  const std::string body = text.str();
  // Written beside the target and renamed over it, so a reader finds either the old file or the
  // new one, and a failed write leaves the old one in place.
  const std::string temporary = path_ + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    problem = "cannot write " + temporary + ": " + std::strerror(errno);
    return;
  }
  // The mode given to open() counts only for a file it creates; this also narrows a leftover one.
  fchmod(fd, 0600);
  bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  ::close(fd);
  if (!written || std::rename(temporary.c_str(), path_.c_str()) != 0) {
    problem = "cannot write " + path_ + ": " + std::strerror(errno);
    ::unlink(temporary.c_str());
  }
}

std::optional<RestoreToken> RestoreTokens::take(const std::string& key) {
  std::string problem;
  std::optional<RestoreToken> taken;
  {
    std::lock_guard lock(mutex_);
    auto tokens = load(problem);
    for (auto it = tokens.begin(); it != tokens.end(); ++it)
      if (it->key == key) {
        taken = std::move(*it);
        // Erasing invalidates the iterator, so the loop must end here. Without a match nothing is
        // saved.
        tokens.erase(it);
        save(tokens, problem);
        break;
      }
  }
  sayTokenProblem(problem);
  return taken;
}

std::optional<RestoreToken> RestoreTokens::find(const std::string& key) const {
  std::optional<RestoreToken> found;
  for (auto& t : all())
    if (t.key == key) found = t;
  return found;
}

void RestoreTokens::put(RestoreToken token) {
  std::string problem;
  {
    std::lock_guard lock(mutex_);
    auto tokens = load(problem);
    // Must come before the move below, since it compares against token.key.
    std::erase_if(tokens, [&](const RestoreToken& t) { return t.key == token.key; });
    tokens.push_back(std::move(token));
    save(tokens, problem);
  }
  sayTokenProblem(problem);
}

std::vector<RestoreToken> RestoreTokens::all() const {
  std::string problem;
  std::vector<RestoreToken> tokens;
  {
    std::lock_guard lock(mutex_);
    tokens = load(problem);
  }
  sayTokenProblem(problem);
  return tokens;
}

}  // namespace scm::wayland
