/*
 * Stands in for sendto() and rewrites TCP questions to the kernel's socket diagnostics before
 * passing them on. Other traffic reaches the real function unchanged, and so does everything while
 * neither the preload build nor a NoTcpDiag scope is active.
 */
#include "support/no_tcp_diag.h"

#include <dlfcn.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// A protocol number set aside for experiments: no socket diagnostics module serves it.
constexpr unsigned char UNSERVED_PROTOCOL = 253;

#ifdef KORRIN_NO_TCP_DIAG_PRELOAD
constexpr bool always = true;
#else
constexpr bool always = false;
#endif
// A count, not a flag, so that with nested or overlapping scopes the effect ends only with the
// last one.
std::atomic<int> g_scopes{0};

bool is_sock_diag(int fd) {
  int domain = 0, protocol = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_NETLINK) return false;
  len = sizeof protocol;
  return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len) == 0 && protocol == NETLINK_SOCK_DIAG;
}

using SendTo = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);

SendTo real_sendto() {
  // RTLD_NEXT finds the next sendto after this object in search order; a default lookup could find
  // the one below and recurse.
  static const SendTo real = reinterpret_cast<SendTo>(::dlsym(RTLD_NEXT, "sendto"));
  return real;
}

}  // namespace

extern "C" ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen) {
  if (!(always || g_scopes.load() > 0) || buf == nullptr || !is_sock_diag(fd))
    return real_sendto()(fd, buf, len, flags, to, tolen);
  // The caller's buffer is const, so the change is made on a copy of the same length.
  std::vector<unsigned char> copy(static_cast<const unsigned char*>(buf), static_cast<const unsigned char*>(buf) + len);
  int left = static_cast<int>(len);
  for (auto* h = reinterpret_cast<nlmsghdr*>(copy.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    // A shorter message cannot hold the struct read below: 16 bytes of header and 56 of request
    // make 72.
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_req_v2))) continue;
    auto* req = static_cast<inet_diag_req_v2*>(NLMSG_DATA(h));
    if ((req->sdiag_family == AF_INET || req->sdiag_family == AF_INET6) && req->sdiag_protocol == IPPROTO_TCP)
      req->sdiag_protocol = UNSERVED_PROTOCOL;
  }
  return real_sendto()(fd, copy.data(), len, flags, to, tolen);
}

namespace testutil {

NoTcpDiag::NoTcpDiag() { ++g_scopes; }
NoTcpDiag::~NoTcpDiag() { --g_scopes; }

std::string no_tcp_diag_preload() {
#ifdef KORRIN_NO_TCP_DIAG_LIB
  return std::string("LD_PRELOAD=") + KORRIN_NO_TCP_DIAG_LIB;
#else
  return "LD_PRELOAD=";
#endif
}

}  // namespace testutil
