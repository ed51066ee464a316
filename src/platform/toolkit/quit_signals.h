// SIGTERM, SIGINT and SIGHUP (a plain kill, Ctrl-C, the end of the user's session) end the program
// as closing its window does: the event loop quits and the program's usual end runs. A handler may
// do only what is safe in a signal handler, so it notes the signal and writes one byte to a pipe;
// the event loop's own thread watches the pipe's read end (each toolkit's start()) and quits there.
// The program installs the handlers; a process that never does (a test) keeps the default actions.
#pragma once

#include <string>

namespace platform::toolkit {

// Installs the three handlers, once per process (a later call does nothing); a signal this process
// was started ignoring (nohup) stays ignored. Any thread. Throws core::OSError when the pipe cannot
// be made; nothing is installed then.
void catch_quit_signals();

// The pipe's read end (non-blocking, close-on-exec); -1 until catch_quit_signals() has run. Any
// thread.
int quit_signal_fd();

// Empties the pipe, so it is readable again only at the next signal. The event loop's thread.
void drain_quit_signals();

// The first quit signal that came, 0 when none has. Any thread.
int quit_signal_received();

// "SIGTERM", "SIGINT", "SIGHUP", or "signal <n>".
std::string signal_name(int signal);

}  // namespace platform::toolkit
