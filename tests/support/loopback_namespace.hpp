// Puts the whole process into a network namespace of its own that holds only "lo", brought
// up, so nothing it sends can leave loopback. Call it first thing in main, before any thread
// starts. Needs the right to make a namespace (root, or CAP_SYS_ADMIN).
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qv::testing {

// Empty when the process now runs alone on loopback; otherwise why it could not.
inline std::string enter_loopback_namespace() {
  if (::unshare(CLONE_NEWNET) != 0)
    return std::string("unshare(CLONE_NEWNET) not permitted: ") + std::strerror(errno);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  int e = errno;
  ::close(fd);
  if (!up) return std::string("bringing lo up failed: ") + std::strerror(e);
  struct if_nameindex* names = ::if_nameindex();
  std::string others;
  for (auto* n = names; n && n->if_index != 0; ++n)
    if (std::strcmp(n->if_name, "lo") != 0) others += std::string(" ") + n->if_name;
  if (names) ::if_freenameindex(names);
  if (!others.empty()) return "the namespace holds other interfaces:" + others;
  return {};
}

}  // namespace qv::testing
