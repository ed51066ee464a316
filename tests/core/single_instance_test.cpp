#include "core/single_instance.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "core/fsutil.h"
#include "support/no_tcp_diag.h"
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

// Socket tables as the kernel writes them on this (little-endian) machine; 47311 is B8CF.
TEST(SingleInstance, ListenerOwnerFromTheSocketTables) {
  const std::string head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  const auto row = [](const std::string& local, const std::string& state, const std::string& uid) {
    return "   0: " + local + " 00000000:0000 " + state + " 00000000:00000000 00:00000000 00000000 " + uid +
           "        0 5161 1 0000000000000000 100 0 0 10 0\n";
  };
  const struct {
    std::string table;
    bool v6;
    std::optional<unsigned> uid;
  } cases[] = {
      {head + row("0100007F:B8CF", "0A", "65534"), false, 65534u},            // 127.0.0.1, listening
      {head + row("00000000:B8CF", "0A", "1000"), false, 1000u},              // every address
      {head + row("0100007F:B8CF", "06", "7") + row("0200007F:B8CF", "0A", "8") + row("0100007F:B8D0", "0A", "9"),
       false, std::nullopt},                                                  // closing, 127.0.0.2, other port
      {head + row("00000000000000000000000000000000:B8CF", "0A", "33"), true, 33u},  // [::]
      {head + row("0000000000000000FFFF00000100007F:B8CF", "0A", "34"), true, 34u},  // [::ffff:127.0.0.1]
      {head + row("00000000000000000000000001000000:B8CF", "0A", "35"), true, std::nullopt},  // [::1]
      {head, false, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listener_uid_in(c.table, LOCK_PORT, c.v6), c.uid) << c.table;

}

// The kernel's own answer, with and without TCP socket diagnostics (a kernel without them ends
// every listing with ENOENT; the tables still tell): a listener of this process on a free port is
// found with this user's id, and the same port without it has none; where nothing can be read, the
// answer is unknown.
TEST(SingleInstance, ListenerOwnerFromTheKernel) {
  using Found = Listener::Found;
  const int port = free_port();
  for (const bool tcp_diag : {true, false}) {
    SCOPED_TRACE(tcp_diag ? "with TCP diagnostics" : "without TCP diagnostics");
    std::optional<testutil::NoTcpDiag> seam;
    if (!tcp_diag) seam.emplace();
    {
      const fsutil::Fd own(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in a = testutil::loopback_address(port);
      ASSERT_EQ(::bind(own.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      ASSERT_EQ(::listen(own.get(), 1), 0);
      const Listener held = listener(port);
      EXPECT_EQ(held.found, Found::yes);
      EXPECT_EQ(held.uid, ::getuid());
    }
    EXPECT_EQ(listener(port).found, Found::no);
  }
  const testutil::TempDir empty;
  EXPECT_EQ(listener(port, empty.path()).found, Found::unknown);  // no table to read there
}

}  // namespace
}  // namespace core::single_instance
