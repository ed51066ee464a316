#include "core/socket_owner.h"

#include <arpa/inet.h>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <functional>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "core/fsutil.h"

namespace core::socket_owner {
namespace {

using Bytes = std::vector<unsigned char>;

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole of `s` as a number in `base`: digits only, no sign, no blank.
template <class T>
std::optional<T> number(std::string_view s, int base) {
  T v{};
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> hex32(std::string_view s) {
  return s.size() <= 8 ? number<std::uint32_t>(s, 16) : std::nullopt;
}

std::optional<std::uint64_t> decimal(std::string_view s) { return number<std::uint64_t>(s, 10); }

// The table writes an address as 32-bit words in the machine's own byte order: the bytes of each
// word as it lies in memory are the address's bytes.
std::optional<Bytes> address_bytes(std::string_view hex) {
  if (hex.size() % 8 != 0) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 8) {
    const auto word = hex32(hex.substr(i, 8));
    if (!word) return std::nullopt;
    unsigned char b[4];
    std::memcpy(b, &*word, 4);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

// "ADDR:PORT" of a table row into `address` and `port`; false when it does not read, or when
// `address_size` is not 0 and the address has another size.
bool endpoint(std::string_view text, size_t address_size, Bytes& address, int& port) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  const auto a = address_bytes(text.substr(0, colon));
  const auto p = hex32(text.substr(colon + 1));
  if (!a || (address_size != 0 && a->size() != address_size) || !p || *p > 65535) return false;
  address = *a;
  port = static_cast<int>(*p);
  return true;
}

Socket from_diag(const inet_diag_msg& m) {
  const size_t size = m.idiag_family == AF_INET6 ? 16 : 4;
  Socket s;
  s.local.assign(reinterpret_cast<const unsigned char*>(m.id.idiag_src),
                 reinterpret_cast<const unsigned char*>(m.id.idiag_src) + size);
  s.remote.assign(reinterpret_cast<const unsigned char*>(m.id.idiag_dst),
                  reinterpret_cast<const unsigned char*>(m.id.idiag_dst) + size);
  s.local_port = ntohs(m.id.idiag_sport);
  s.remote_port = ntohs(m.id.idiag_dport);
  s.state = m.idiag_state;
  s.uid = m.idiag_uid;
  s.inode = m.idiag_inode;
  return s;
}

// How a question to the socket diagnostics ended: answered (every socket handed on), ENOENT, or not
// answered (no netlink here, or a refusal). ENOENT alone does not say that there is no such socket:
// a kernel without TCP diagnostics (tcp_diag or inet_diag not built, or their modules not
// loadable) answers every exact question with it too.
enum class Asked { answered, none, failed };

// Asks the socket diagnostics for the TCP sockets that `req` describes: every match when `dump`,
// else the one socket of the exact addresses in `req.id`.
Asked ask_diag(inet_diag_req_v2 req, bool dump, const std::function<void(const Socket&)>& each) {
  const fsutil::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return Asked::failed;
  const timeval guard{1, 0};  // the kernel answers at once; this only keeps a stuck reply from hanging us
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = static_cast<__u16>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  req.sdiag_protocol = IPPROTO_TCP;
  request.req = req;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return Asked::failed;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Asked::failed;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        // A listing that could not be made ends with its error here: a kernel without TCP
        // diagnostics ends every listing of TCP sockets with ENOENT.
        int error = 0;
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof error)) std::memcpy(&error, NLMSG_DATA(h), sizeof error);
        return error < 0 ? Asked::failed : Asked::answered;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Asked::failed;
        return static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error == -ENOENT ? Asked::none : Asked::failed;
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return Asked::failed;
      each(from_diag(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h))));
      if (!dump) return Asked::answered;  // an exact question has one answer and no end mark
    }
  }
}

// One end of a connection as the socket calls give it.
struct Endpoint {
  int family = 0;
  Bytes address;
  int port = 0;
};

std::optional<Endpoint> endpoint_of(int fd, bool peer) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return std::nullopt;
  Endpoint e;
  e.family = a.ss_family;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    const auto* b = reinterpret_cast<const unsigned char*>(&v4.sin_addr);
    e.address.assign(b, b + 4);
    e.port = ntohs(v4.sin_port);
    return e;
  }
  if (a.ss_family != AF_INET6) return std::nullopt;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  const auto* b = reinterpret_cast<const unsigned char*>(&v6.sin6_addr);
  e.port = ntohs(v6.sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {  // an IPv4 connection of a dual-stack socket
    e.family = AF_INET;
    e.address.assign(b + 12, b + 16);
  } else {
    e.address.assign(b, b + 16);
  }
  return e;
}

Bytes v4_mapped(const Bytes& v4) {
  Bytes out(10, 0);
  out.push_back(0xff);
  out.push_back(0xff);
  out.insert(out.end(), v4.begin(), v4.end());
  return out;
}

Peer found(const Socket& s) { return Peer{Peer::Found::yes, s.uid, s.inode}; }

// Asks the socket diagnostics for the one TCP socket whose source is `source` and destination
// `destination`.
Asked ask_exact(const Endpoint& source, const Endpoint& destination, const std::function<void(const Socket&)>& each) {
  inet_diag_req_v2 req{};
  req.sdiag_family = static_cast<__u8>(source.family);
  req.idiag_states = ~0u;
  req.id.idiag_sport = htons(static_cast<uint16_t>(source.port));
  req.id.idiag_dport = htons(static_cast<uint16_t>(destination.port));
  std::memcpy(req.id.idiag_src, source.address.data(), source.address.size());
  std::memcpy(req.id.idiag_dst, destination.address.data(), destination.address.size());
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return ask_diag(req, false, each);
}

Peer peer_from_diag(const Endpoint& local, const Endpoint& remote) {
  // The socket sought is the other end: its source is our remote address, its destination ours.
  Peer answer;
  const Asked asked = ask_exact(remote, local, [&](const Socket& s) { answer = found(s); });
  if (asked != Asked::none) return answer;
  // Believed only from diagnostics that answer for TCP: our own end, which we hold, must be found.
  // When it is not found either, they are missing here and cannot tell (unknown: the tables are
  // read instead).
  if (ask_exact(local, remote, [](const Socket&) {}) == Asked::answered) answer.found = Peer::Found::no;
  return answer;
}

Peer peer_from_tables(const Endpoint& local, const Endpoint& remote, const std::string& proc_net) {
  struct Form {
    bool v6;
    Bytes local, remote;
  };
  std::vector<Form> forms;
  if (local.family == AF_INET) {
    forms.push_back({false, local.address, remote.address});
    // The other end may be a dual-stack IPv6 socket, listed with mapped addresses.
    forms.push_back({true, v4_mapped(local.address), v4_mapped(remote.address)});
  } else {
    forms.push_back({true, local.address, remote.address});
  }
  Peer answer;
  for (const Form& f : forms) {
    const auto table = read_table(proc_net, f.v6);
    if (!table) continue;  // a table that cannot be read (no IPv6) holds nothing
    answer.found = Peer::Found::no;
    for (const Socket& s : *table) {
      if (s.local == f.remote && s.local_port == remote.port && s.remote == f.local && s.remote_port == local.port)
        return found(s);
    }
  }
  return answer;
}

}  // namespace

std::vector<Socket> parse_table(std::string_view table, bool v6) {
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...", each address
  // ADDR:PORT in hexadecimal.
  std::vector<Socket> out;
  const size_t address_size = v6 ? 16 : 4;
  size_t pos = table.find('\n');  // the heading
  while (pos != std::string_view::npos && pos < table.size()) {
    size_t end = table.find('\n', pos + 1);
    if (end == std::string_view::npos) end = table.size();
    const auto f = fields(table.substr(pos + 1, end - pos - 1));
    pos = end;
    Socket s;
    // The remote address of a listener is all zeros, whatever its length.
    if (f.size() < 10 || !endpoint(f[1], address_size, s.local, s.local_port) ||
        !endpoint(f[2], 0, s.remote, s.remote_port))
      continue;
    const auto state = hex32(f[3]);
    const auto uid = decimal(f[7]);
    const auto inode = decimal(f[9]);
    if (!state || !uid || *uid > 0xffffffffu || !inode) continue;
    s.state = static_cast<int>(*state);
    s.uid = static_cast<unsigned>(*uid);
    s.inode = *inode;
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::vector<Socket>> read_table(const std::string& proc_net, bool v6) {
  std::string text;
  try {
    text = fsutil::read_file(fsutil::join(proc_net, v6 ? "tcp6" : "tcp"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return parse_table(text, v6);
}

std::optional<std::vector<Socket>> diag_listeners(int family, int port) {
  inet_diag_req_v2 req{};
  req.sdiag_family = static_cast<__u8>(family);
  req.idiag_states = 1u << TCP_LISTEN;
  std::vector<Socket> out;
  const Asked asked = ask_diag(req, true, [&](const Socket& s) {
    if (s.state == TCP_LISTEN && s.local_port == port) out.push_back(s);
  });
  if (asked != Asked::answered) return std::nullopt;
  return out;
}

Peer peer_socket(int fd, const std::string& proc_net) {
  const auto local = endpoint_of(fd, false);
  const auto remote = endpoint_of(fd, true);
  if (!local || !remote) return Peer{Peer::Found::no};  // not connected: there is no other end
  if (proc_net == PROC_NET) {
    const Peer answer = peer_from_diag(*local, *remote);
    if (answer.found != Peer::Found::unknown) return answer;
  }
  // Without socket diagnostics (or for tables given by tests), the text tables, which list every
  // socket and take longer the more there are.
  return peer_from_tables(*local, *remote, proc_net);
}

PeerUser peer_user(int fd) {
  const Peer peer = peer_socket(fd);
  if (peer.found == Peer::Found::unknown) return PeerUser::unknown;
  // A socket that no file holds names no user of its own (see Socket::inode): never taken as ours.
  if (peer.found == Peer::Found::yes && peer.inode != 0 && peer.uid == ::geteuid()) return PeerUser::ours;
  return PeerUser::others;
}

bool first_unreadable_note() {
  static std::atomic<bool> noted{false};
  return !noted.exchange(true);
}

}  // namespace core::socket_owner
