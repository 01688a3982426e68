// Entry of the end-to-end test programs. The site listens on the fixed
// ports 127.0.0.1:8080 and (its database) 5432; run as root, the program
// first moves itself into a network namespace of its own, where those
// ports are private and the loopback interface is up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* kPrivateMark = "QB_E2E_PRIVATE_NET";

void enterPrivateNetwork(int argc, char** argv) {
  if (geteuid() != 0 || std::getenv(kPrivateMark) != nullptr) return;
  setenv(kPrivateMark, "1", 1);
  std::vector<const char*> args = {"unshare", "-n", "--", "sh", "-c",
                                   "ip link set lo up && exec \"$0\" \"$@\""};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("unshare", const_cast<char* const*>(args.data()));
  std::perror("e2e: cannot run unshare; running in the shared network");
}

}  // namespace

int main(int argc, char** argv) {
  enterPrivateNetwork(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
