// A second process of the program as the callback tests need it: it forwards its argument to the
// running instance's relay, as the program does with a callback URL on its command line, and
// ends with status 0 when the relay took it, 1 when not, 2 on a wrong command line. A second
// argument gives the forward's time-out in seconds (the program's own when absent).
#include <csignal>
#include <cstdlib>

#include "core/oauth_bridge.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2 && argc != 3) return 2;
  if (argc == 2) return core::oauth_bridge::forward_callback_url(argv[1]) ? 0 : 1;
  char* end = nullptr;
  const double timeout = std::strtod(argv[2], &end);
  if (end == argv[2] || *end != '\0') return 2;
  return core::oauth_bridge::forward_callback_url(argv[1], timeout) ? 0 : 1;
}
