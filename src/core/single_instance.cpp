#include "core/single_instance.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/socket_owner.h"

namespace core::single_instance {
namespace {

int g_lock_socket = -1;  // held, never read or closed, until the process ends

// True for an address whose listener keeps 127.0.0.1 from being bound on the same port.
bool blocks_loopback(const std::vector<unsigned char>& a) {
  static const std::vector<unsigned char> v4_any(4, 0), v4_loopback = {127, 0, 0, 1};
  static const std::vector<unsigned char> v6_any(16, 0),
      v6_mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return a == v4_any || a == v4_loopback || a == v6_any || a == v6_mapped;
}

// The owner of the first listener on `port` among `sockets` that keeps the loopback address from us.
std::optional<unsigned> blocking_listener(const std::vector<socket_owner::Socket>& sockets, int port) {
  for (const auto& s : sockets)
    if (s.state == TCP_LISTEN && s.local_port == port && blocks_loopback(s.local)) return s.uid;
  return std::nullopt;
}

}  // namespace

bool acquire(int port) {
  fsutil::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw OSError::from_errno(errno, "cannot create the lock socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No address-reuse option: a port in TIME_WAIT or held by anyone must refuse us.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 1) != 0)
    return false;
  g_lock_socket = fd.release();
  return true;
}

std::optional<unsigned> listener_uid_in(std::string_view table, int port, bool v6) {
  return blocking_listener(socket_owner::parse_table(table, v6), port);
}

Listener listener(int port, const std::string& proc_net) {
  const auto found = [](unsigned uid) { return Listener{Listener::Found::yes, uid}; };
  if (proc_net == socket_owner::PROC_NET) {
    const auto v4 = socket_owner::diag_listeners(AF_INET, port);
    if (const auto uid = v4 ? blocking_listener(*v4, port) : std::nullopt) return found(*uid);
    const auto v6 = socket_owner::diag_listeners(AF_INET6, port);
    if (const auto uid = v6 ? blocking_listener(*v6, port) : std::nullopt) return found(*uid);
    if (v4) return Listener{Listener::Found::no};  // IPv6 may be missing here: then it has no listener
  }
  // Without socket diagnostics (or for tables given by tests), the text tables, which list every
  // socket and take longer the more there are.
  Listener answer;
  for (const bool v6 : {false, true}) {
    const auto table = socket_owner::read_table(proc_net, v6);
    if (!table) continue;  // a table that cannot be read (no IPv6) names no owner
    if (const auto uid = blocking_listener(*table, port)) return found(*uid);
    answer.found = Listener::Found::no;
  }
  return answer;
}

}  // namespace core::single_instance
