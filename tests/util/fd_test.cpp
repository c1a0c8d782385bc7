// The owned file descriptor: closed exactly once, by whoever holds it last.
#include "util/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace velto::util {
namespace {

// EXPECT_GE records a failure without stopping, so a failed open still hands -1 to the caller.
int open_null() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

// F_GETFD fails with EBADF only for a descriptor that is not open, so any other outcome counts as
// open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

TEST(OwnedFd, ClosesWhenDestroyed) {
  int fd = -1;
  {
    OwnedFd owned(open_null());
    fd = owned.get();
    EXPECT_TRUE(owned);
    EXPECT_TRUE(is_open(fd));
  }
  EXPECT_FALSE(is_open(fd));
}

TEST(OwnedFd, AMoveHandsOverTheDescriptorWithoutClosingIt) {
  OwnedFd first(open_null());
  const int fd = first.get();
  OwnedFd second(std::move(first));
  EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  // A moved-from OwnedFd holds -1, so its destructor has nothing to close.
  EXPECT_EQ(first.get(), -1);
  EXPECT_EQ(second.get(), fd);
  EXPECT_TRUE(is_open(fd));

  OwnedFd third;
  // Move assignment into an empty OwnedFd takes the descriptor, and there is nothing to close
  // first.
  third = std::move(second);
  EXPECT_EQ(third.get(), fd);
  EXPECT_TRUE(is_open(fd));
}

TEST(OwnedFd, AssigningClosesTheDescriptorHeldBefore) {
  OwnedFd owned(open_null());
  const int old = owned.get();
  OwnedFd other(open_null());
  const int kept = other.get();
  // Move assignment closes the descriptor held before and takes over the other one's.
  owned = std::move(other);
  EXPECT_FALSE(is_open(old));
  EXPECT_EQ(owned.get(), kept);
  EXPECT_TRUE(is_open(kept));

  // reset with no argument closes the descriptor and leaves the object empty.
  owned.reset();
  EXPECT_FALSE(is_open(kept));
  EXPECT_FALSE(owned);
}

TEST(OwnedFd, ReleaseHandsTheDescriptorToTheCaller) {
  int fd = -1;
  {
    OwnedFd owned(open_null());
    // release gives up ownership, so the scope's end leaves fd open and the test must close it
    // itself.
    fd = owned.release();
    EXPECT_FALSE(owned);
  }
  EXPECT_TRUE(is_open(fd));
  ::close(fd);
}

TEST(OwnedFd, ANegativeNumberHoldsNothing) {
  // The failed open returns -1, which OwnedFd holds as nothing; release then returns that same -1.
  OwnedFd failed(::open("/nonexistent/velto-test", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.get(), -1);
  EXPECT_EQ(failed.release(), -1);
}

}  // namespace
}  // namespace velto::util
