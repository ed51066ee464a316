#include "core/single_instance.h"

#include <arpa/inet.h>
#include <cerrno>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/fsutil.h"

namespace core::single_instance {
namespace {

int g_lock_socket = -1;  // held, never read or closed, until the process ends

constexpr std::string_view kListen = "0A";  // the table's state code of a listening socket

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

std::optional<std::uint32_t> hex32(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

// The table writes an address as 32-bit words in the machine's own byte order: the bytes of each
// word as it lies in memory are the address's bytes.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view hex) {
  if (hex.size() % 8 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  for (size_t i = 0; i < hex.size(); i += 8) {
    const auto word = hex32(hex.substr(i, 8));
    if (!word) return std::nullopt;
    unsigned char b[4];
    std::memcpy(b, &*word, 4);
    out.insert(out.end(), b, b + 4);
  }
  return out;
}

// True for an address whose listener keeps 127.0.0.1 from being bound on the same port.
bool blocks_loopback(const std::vector<unsigned char>& a) {
  static const std::vector<unsigned char> v4_any(4, 0), v4_loopback = {127, 0, 0, 1};
  static const std::vector<unsigned char> v6_any(16, 0),
      v6_mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return a == v4_any || a == v4_loopback || a == v6_any || a == v6_mapped;
}

// What the kernel's socket diagnostics say of the listeners of `family`: the owner of the first one
// on `port` that blocks the loopback address, and whether the question could be asked at all.
// Only listening sockets are asked for, so the answer costs the same however many connections
// (or connections closed a moment ago) the machine holds.
struct DiagAnswer {
  bool asked = false;
  std::optional<unsigned> uid;
};

DiagAnswer diag_listener_uid(int family, int port) {
  DiagAnswer answer;
  const fsutil::Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd.valid()) return answer;
  const timeval guard{1, 0};  // the kernel answers at once; this only keeps a stuck reply from hanging us
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.req.sdiag_family = static_cast<__u8>(family);
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = 1u << TCP_LISTEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return answer;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return answer;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        answer.asked = true;
        return answer;
      }
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return answer;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (answer.uid || m->idiag_state != TCP_LISTEN || ntohs(m->id.idiag_sport) != port) continue;
      std::vector<unsigned char> address(family == AF_INET6 ? 16 : 4);
      std::memcpy(address.data(), m->id.idiag_src, address.size());
      if (blocks_loopback(address)) answer.uid = m->idiag_uid;  // read on to the end of the dump
    }
  }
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
  // "sl local_address rem_address st tx:rx tr:when retrnsmt uid ...", local_address ADDR:PORT in hex.
  size_t pos = table.find('\n');  // the heading
  while (pos != std::string_view::npos && pos < table.size()) {
    size_t end = table.find('\n', pos + 1);
    if (end == std::string_view::npos) end = table.size();
    const auto f = fields(table.substr(pos + 1, end - pos - 1));
    pos = end;
    if (f.size() < 8 || f[3] != kListen) continue;
    const size_t colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    const auto address = address_bytes(f[1].substr(0, colon));
    const auto local_port = hex32(f[1].substr(colon + 1));
    if (!address || address->size() != (v6 ? 16u : 4u) || !local_port || *local_port != static_cast<std::uint32_t>(port))
      continue;
    if (!blocks_loopback(*address)) continue;
    unsigned uid = 0;
    bool digits = !f[7].empty();
    for (char c : f[7]) {
      if (c < '0' || c > '9') digits = false;
      else uid = uid * 10 + static_cast<unsigned>(c - '0');
    }
    if (digits) return uid;
  }
  return std::nullopt;
}

std::optional<unsigned> listener_uid(int port, const std::string& proc_net) {
  if (proc_net == "/proc/net") {
    const DiagAnswer v4 = diag_listener_uid(AF_INET, port);
    if (v4.uid) return v4.uid;
    const DiagAnswer v6 = diag_listener_uid(AF_INET6, port);
    if (v6.uid) return v6.uid;
    if (v4.asked) return std::nullopt;  // IPv6 may be missing here: then it has no listener
  }
  // Without socket diagnostics (or for tables given by tests), the text tables, which list every
  // socket and take longer the more there are.
  for (const bool v6 : {false, true}) {
    try {
      if (auto uid = listener_uid_in(fsutil::read_file(fsutil::join(proc_net, v6 ? "tcp6" : "tcp")), port, v6))
        return uid;
    } catch (const std::exception&) {
      // A table that cannot be read (no IPv6) names no owner.
    }
  }
  return std::nullopt;
}

}  // namespace core::single_instance
