#include "core/single_instance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/fsutil.h"
#include "support/test_util.h"

namespace core::single_instance {
namespace {

// A free loopback port picked by the kernel, released again.
int free_port() {
  const fsutil::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = testutil::loopback_address(0);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

bool acquire_in_child(int port) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(acquire(port) ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SingleInstance, OneHolderAtATimeAndFreedWhenTheHolderEnds) {
  const int port = free_port();
  EXPECT_TRUE(acquire_in_child(port));   // the child held it and ended: the port is free again
  EXPECT_TRUE(acquire(port));
  EXPECT_FALSE(acquire(port));           // a second acquire in the holder is refused
  EXPECT_FALSE(acquire_in_child(port));  // and so is another process

  // A connection to the lock port is never accepted and changes nothing.
  {
    const fsutil::Fd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = testutil::loopback_address(port);
    ::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  EXPECT_FALSE(acquire_in_child(port));
}

TEST(SingleInstance, UnrelatedHolderRefusesAndTheLockIsNotInherited) {
  const int port = free_port();
  const fsutil::Fd other(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = testutil::loopback_address(port);
  ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(other.get(), 1);
  EXPECT_FALSE(acquire_in_child(port));
}

}  // namespace
}  // namespace core::single_instance
