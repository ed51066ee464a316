// Who owns a TCP socket of this machine, as the kernel says: its socket diagnostics (netlink), or
// where those cannot answer, the text tables tcp and tcp6 under /proc/self/net. The lock's refusal
// tells another user's program from a running instance of our own by them; the loopback servers
// serve only connections whose other end is a socket of our own user, and the relay's forwarder
// sends only over a connection whose other end is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::socket_owner {

// Where the kernel's text tables of sockets are read: the process's own view, which stays readable
// where /proc is mounted with subset=pid (and /proc/net is not).
inline constexpr const char* PROC_NET = "/proc/self/net";

// One TCP socket as the kernel lists it. Addresses are 4 bytes (IPv4) or 16 (IPv6), network order.
struct Socket {
  std::vector<unsigned char> local, remote;
  int local_port = 0, remote_port = 0;
  int state = 0;  // the kernel's TCP state: 1 connected, 10 listening, ...
  unsigned uid = 0;
  // 0: no open file holds the socket. The kernel then names no user of its own for it: a
  // connection still waiting to be accepted reads as the listener's user on newer kernels and as
  // root (0) on older ones (Debian 12's 6.1), and a closed one as root.
  std::uint64_t inode = 0;
};

// The sockets of the text of one table (`v6` for the tcp6 layout); rows that do not read are
// skipped. Never throws except on memory exhaustion.
std::vector<Socket> parse_table(std::string_view table, bool v6);

// The sockets of the table tcp (or, with `v6`, tcp6) under `proc_net`; nullopt when it cannot be
// read (a machine without IPv6 has no tcp6). Never throws except on memory exhaustion.
std::optional<std::vector<Socket>> read_table(const std::string& proc_net, bool v6);

// The listening sockets of `family` (AF_INET or AF_INET6) on `port`, from the socket diagnostics,
// which are asked for listeners only, so the answer takes no longer however many other sockets
// the machine holds. nullopt when they cannot be asked or cannot list TCP sockets. Never throws.
std::optional<std::vector<Socket>> diag_listeners(int family, int port);

// What the kernel says of the socket at the other end of a connection.
struct Peer {
  enum class Found { yes, no, unknown };
  Found found = Found::unknown;  // unknown: neither the diagnostics nor a table could be read
  unsigned uid = 0;
  std::uint64_t inode = 0;  // as Socket::inode
};

// The socket at the other end of the connected TCP socket `fd`, found by the exact pair of
// addresses (its local one is our remote one and the other way round) on this machine. From the
// socket diagnostics, whose "no such socket" counts only when they find our own end of the same
// connection; where they cannot be asked or cannot answer for TCP (or `proc_net` names other
// tables, as tests do), from the tables tcp and tcp6 under `proc_net`, which take milliseconds
// where the machine holds many sockets. A peer elsewhere (not on this machine) is never found.
// Never throws.
Peer peer_socket(int fd, const std::string& proc_net = PROC_NET);

// Whose the other end of an accepted connection `fd` is. `ours`: a socket held open by this
// user's process (the effective user). `others`: another user's, or one that no open file holds
// any more (its owner is not told then), or none at all. `unknown`: the kernel's tables cannot be
// read here. Never throws.
enum class PeerUser { ours, others, unknown };
PeerUser peer_user(int fd);

// True for the first call in the process, false after: whoever finds the tables unreadable logs
// UNREADABLE_NOTE once for the whole program, and serves (or sends) as it would without them.
bool first_unreadable_note();
inline constexpr const char* UNREADABLE_NOTE =
    "the kernel's socket tables cannot be read: the user at the other end of a loopback connection "
    "is not checked";

}  // namespace core::socket_owner
