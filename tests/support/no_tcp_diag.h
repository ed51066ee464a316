// A kernel without TCP socket diagnostics, as rolling distributions run one between a kernel
// upgrade and the reboot (tcp_diag and inet_diag gone from disk), or as kernels built without
// them are: every question about TCP sockets is put to the socket diagnostics for a protocol they
// have no handler for, so the kernel itself answers as such a kernel does (ENOENT to an exact
// question, a listing that ends with ENOENT). The text tables stay as they are.
//
// In a test program, NoTcpDiag turns it on for the whole process while it lives. For the real
// program, the shared library korrin_no_tcp_diag (KORRIN_NO_TCP_DIAG_LIB) does it for the whole
// life of every process it is preloaded into (LD_PRELOAD). It catches sendto(), the one call by
// which the program asks.
#pragma once

#include <string>

namespace testutil {

class NoTcpDiag {
 public:
  NoTcpDiag();
  ~NoTcpDiag();
  NoTcpDiag(const NoTcpDiag&) = delete;
  NoTcpDiag& operator=(const NoTcpDiag&) = delete;
};

// "LD_PRELOAD=<the library>", for the environment of a program started without TCP diagnostics.
std::string no_tcp_diag_preload();

}  // namespace testutil
