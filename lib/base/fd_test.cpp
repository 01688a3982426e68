/*
 * Checks descriptor ownership on real pipes, asking the kernel through fcntl whether a raw number
 * is still open after its owner was moved, closed, released or destroyed.
 */
#include "lib/base/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace base {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ClosesWhatItOwnsExactlyOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    Fd read_end(fds[0]);
    Fd write_end(fds[1]);
    Fd moved(std::move(read_end));
    EXPECT_FALSE(read_end.valid());
    EXPECT_EQ(moved.get(), fds[0]);

    moved = std::move(write_end);  // closes the read end it held
    EXPECT_FALSE(IsOpen(fds[0]));
    EXPECT_TRUE(IsOpen(fds[1]));
    moved.Close();
    // The second call finds -1 and closes nothing, so it could not hit a number reused meanwhile.
    moved.Close();
    EXPECT_FALSE(IsOpen(fds[1]));
  }

  ASSERT_EQ(pipe(fds), 0);
  int kept = -1;
  {
    Fd owner(fds[0]);
    Fd other(fds[1]);
    kept = owner.Release();
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_TRUE(IsOpen(kept)) << "released, so not closed";
  EXPECT_FALSE(IsOpen(fds[1])) << "closed with its owner";
  close(kept);
}

}  // namespace
}  // namespace base
