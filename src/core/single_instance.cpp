#include "core/single_instance.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/errors.h"
#include "core/fsutil.h"

namespace core::single_instance {
namespace {
int g_lock_socket = -1;  // held, never read or closed, until the process ends
}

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

}  // namespace core::single_instance
