// Entry of the end-to-end test programs. The site listens on the fixed
// ports 127.0.0.1:8080 and (its database) 5432. Run as root, the program
// first moves into a network namespace of its own, with the loopback
// interface up, so that those ports are private to it and to the programs
// it starts; otherwise the ports must be free.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool bringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return ok;
}

void enterPrivateNetwork() {
  if (geteuid() != 0) return;
  if (unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "e2e: no private network (%s); ports 5432 and 8080 must be free\n",
                 std::strerror(errno));
    return;
  }
  if (!bringLoopbackUp()) {
    std::fprintf(stderr, "e2e: cannot bring up the loopback interface: %s\n", std::strerror(errno));
    std::_Exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  enterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
