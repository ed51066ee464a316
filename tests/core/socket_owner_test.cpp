// Whose socket is at the other end of a loopback connection, as the kernel says it: connections of
// this user and of user nobody, one still waiting to be accepted, one whose client has closed; from
// the socket diagnostics and from the text tables alike, and on a kernel without TCP socket
// diagnostics, which answers every question with ENOENT.
#include "core/socket_owner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "core/fsutil.h"
#include "support/no_tcp_diag.h"
#include "support/raw_http.h"
#include "support/test_util.h"

namespace core::socket_owner {
namespace {

using Found = Peer::Found;

// The socket diagnostics, and the same tables read as text (another path to them, so no
// diagnostics are asked).
const char* const kSources[] = {PROC_NET, "/proc/thread-self/net"};

// The kernels a lookup meets: with TCP socket diagnostics, and without them.
struct Kernel {
  const char* name;
  bool tcp_diag;
};
const Kernel kKernels[] = {{"with TCP diagnostics", true}, {"without TCP diagnostics", false}};

// The kernel `k` for as long as it lives.
struct AsKernel {
  explicit AsKernel(const Kernel& k) {
    if (!k.tcp_diag) seam.emplace();
  }
  std::optional<testutil::NoTcpDiag> seam;
};

TEST(SocketOwner, RowsOfTheTextTables) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:B8CF 00000000:0000 0A 00000000:00000000 00:00000000 00000000 65534        0 5161 1 0 100 0 0 10 0\n"
      "   1: 0100007F:9C40 0100007F:B8CF 01 00000000:00000000 00:00000000 00000000  1000        0 0 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:9C40 0100007F:B8CF 01 00000000:00000000 00:00000000 00000000 x1000        0 7 1 0 20 4 30 10 -1\n"
      "   3: 0100007F:9C40\n";
  const std::vector<Socket> rows = parse_table(table, false);
  ASSERT_EQ(rows.size(), 2u);  // an owner that is no number, and a row cut short, are skipped
  EXPECT_EQ(rows[0].local, (std::vector<unsigned char>{127, 0, 0, 1}));
  EXPECT_EQ(rows[0].local_port, 47311);
  EXPECT_EQ(rows[0].state, 10);
  EXPECT_EQ(rows[0].uid, 65534u);
  EXPECT_EQ(rows[0].inode, 5161u);
  EXPECT_EQ(rows[1].local_port, 40000);
  EXPECT_EQ(rows[1].remote, (std::vector<unsigned char>{127, 0, 0, 1}));
  EXPECT_EQ(rows[1].remote_port, 47311);
  EXPECT_EQ(rows[1].state, 1);
  EXPECT_EQ(rows[1].uid, 1000u);
  EXPECT_EQ(rows[1].inode, 0u);
  EXPECT_TRUE(parse_table(table, true).empty());  // IPv4 addresses in a tcp6 table
}

// A connection waits in its listener's queue until accepted; no file holds its socket until then,
// and the kernel names no user of its own for it (older kernels say root): its inode says so.
TEST(SocketOwner, AConnectionOfThisUserBeforeAndAfterItIsAccepted) {
  for (const Kernel& kernel : kKernels)
  for (const char* source : kSources) {
    SCOPED_TRACE(std::string(kernel.name) + ", " + source);
    const AsKernel as(kernel);
    const fsutil::Fd server(testutil::listen_loopback());
    ASSERT_TRUE(server.valid());
    const fsutil::Fd client(testutil::connect_loopback(testutil::port_of(server.get())));
    ASSERT_TRUE(client.valid());
    const Peer waiting = peer_socket(client.get(), source);
    EXPECT_EQ(waiting.found, Found::yes);
    EXPECT_EQ(waiting.inode, 0u);

    const fsutil::Fd accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    for (int fd : {client.get(), accepted.get()}) {
      const Peer peer = peer_socket(fd, source);
      EXPECT_EQ(peer.found, Found::yes);
      EXPECT_NE(peer.inode, 0u);
      EXPECT_EQ(peer.uid, ::geteuid());
      EXPECT_EQ(peer_user(fd), PeerUser::ours);
    }
    // A socket connected to nothing has no other end.
    const fsutil::Fd lone(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(peer_socket(lone.get(), source).found, Found::no);
  }
}

// Such a kernel cannot list TCP sockets either: its listings end with ENOENT, and the lock's check
// must not take that for a port nobody listens on.
TEST(SocketOwner, ListenersAreListedOnlyByDiagnosticsThatAnswerForTcp) {
  const fsutil::Fd server(testutil::listen_loopback());
  ASSERT_TRUE(server.valid());
  const int port = testutil::port_of(server.get());
  const auto listed = diag_listeners(AF_INET, port);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].uid, ::geteuid());
  const testutil::NoTcpDiag seam;
  EXPECT_FALSE(diag_listeners(AF_INET, port).has_value());
  EXPECT_FALSE(diag_listeners(AF_INET6, port).has_value());
}

TEST(SocketOwner, AnotherUsersClientAndAClosedOneAreNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as user nobody needs root";
  const fsutil::Fd server(testutil::listen_loopback());
  ASSERT_TRUE(server.valid());
  const int port = testutil::port_of(server.get());
  // Nobody's client connects and holds its socket open until told to end.
  int connected[2], release[2];
  ASSERT_EQ(::pipe2(connected, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  std::thread nobody([&] {
    testutil::exit_status_as_nobody([&] {
      const int fd = testutil::connect_loopback(port);
      (void)!::write(connected[1], "c", 1);
      char c;
      (void)!::read(release[0], &c, 1);
      return fd >= 0 ? 0 : 1;
    });
  });
  char c;
  ASSERT_EQ(::read(connected[0], &c, 1), 1);
  const fsutil::Fd theirs(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(theirs.valid());
  for (const Kernel& kernel : kKernels) {
    SCOPED_TRACE(kernel.name);
    const AsKernel as(kernel);
    for (const char* source : kSources) {
      const Peer peer = peer_socket(theirs.get(), source);
      EXPECT_EQ(peer.found, Found::yes) << source;
      EXPECT_EQ(peer.uid, 65534u) << source;
    }
    EXPECT_EQ(peer_user(theirs.get()), PeerUser::others);

    // Our own client, then the same after it closed: a socket no file holds is never taken as ours.
    fsutil::Fd client(testutil::connect_loopback(port));
    const fsutil::Fd ours(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_EQ(peer_user(ours.get()), PeerUser::ours);
    client.reset();
    EXPECT_EQ(peer_user(ours.get()), PeerUser::others);
  }

  (void)!::write(release[1], "r", 1);
  nobody.join();
  for (int fd : {connected[0], connected[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
}  // namespace core::socket_owner
