/*
 * Gives the calling thread a network namespace of its own and brings its loopback interface up,
 * since a new namespace starts with `lo` down. It first tries with the privileges at hand, then
 * through a new user namespace.
 */
#include "programs/harness/PrivateNetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace scm::harness {
namespace {

bool writeFile(const char* path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The kernel judges the text when it is written, so the flush must come before the state is
  // read; otherwise a refusal would go unseen.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

std::string enterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    // Read before the unshare, because ids without a mapping appear as the overflow id inside the
    // new user namespace.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
      return std::string("cannot make a private network namespace (unshare: ") +
             std::strerror(errno) + ")";
    // An unprivileged process may write gid_map only after setgroups is denied. Each map line is
    // inside id, outside id and count: uid 1000 gives "1000 1000 1", so the user keeps its id.
    if (!writeFile("/proc/self/setgroups", "deny") ||
        !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return "cannot map the user id into the private user namespace";
  }
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket in the private namespace: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  // Saved before close(), which may overwrite errno.
  const int error = errno;
  close(fd);
  if (!up) return std::string("cannot bring lo up in the private namespace: ") + std::strerror(error);
  return {};
}

}  // namespace scm::harness
