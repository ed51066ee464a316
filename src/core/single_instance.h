// One running instance per machine: the process that binds 127.0.0.1:47311 holds the lock for
// the rest of its life. The operating system frees the port however the holder ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/socket_owner.h"

namespace core::single_instance {

inline constexpr int LOCK_PORT = 47311;

// True when this process now holds the lock; false when the port could not be bound or listened
// on (taken as another instance running). Throws core::OSError only when no socket can be made.
// The socket is close-on-exec and never accepts. `port` exists for tests.
bool acquire(int port = LOCK_PORT);

// Who listens where it keeps 127.0.0.1:`port` from us (on that address, on every IPv4 address, or
// on the IPv6 any or mapped loopback address): `yes` with the owner's user id; `no` when there is
// none; `unknown` when neither the kernel's socket diagnostics nor its tables could be read. Asks
// the socket diagnostics for listening sockets only (core::socket_owner), so the answer takes no
// longer however many other sockets the machine holds; where they cannot be asked or cannot list
// TCP sockets (or `proc_net` names other tables, as tests do), reads the socket tables tcp and tcp6
// under `proc_net`. Lets a refused start tell another user's program from a running instance of
// its own. Never throws.
struct Listener {
  enum class Found { yes, no, unknown };
  Found found = Found::unknown;
  unsigned uid = 0;
};
Listener listener(int port = LOCK_PORT, const std::string& proc_net = socket_owner::PROC_NET);

// The same over the text of one table; `v6` for the tcp6 layout. Never throws.
std::optional<unsigned> listener_uid_in(std::string_view table, int port, bool v6);

}  // namespace core::single_instance
