// The hand-off of a macOS or Linux replacement: this process cannot replace its own files while it
// runs, so it writes a six-line POSIX shell script that does the swap after it has ended, starts
// it detached and ends. The script's text is built apart from its start, so its order of steps
// can be read and run in tests without an installation.
//
// Script, one line each, joined by line feeds, no line feed after the last:
//   1 set -e
//   2 wait, at most 10 s, for the process that builds it to end (ended but not yet reaped counts
//     as ended)
//   3 move the old installation aside, into a new pellam-update- folder beside it (when it
//     cannot be moved, it stays and nothing is installed)
//   4 install the new build in its place; when that fails, put the old one back; either way the
//     moved-aside folder goes (its folders first made removable; when it still cannot go, it is
//     renamed with LEFTOVER_SUFFIX for the next start to remove, and the script goes on)
//   5 the caller's clean-up, unchanged (empty when none)
//   6 the caller's relaunch, unchanged
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

#include "platform/process/process_runner.h"

namespace core::updater {

// How the script waits for this process to end: it looks every SWAP_WAIT_STEP seconds, at most
// SWAP_WAIT_STEPS times (10 s in all).
inline constexpr const char* SWAP_WAIT_STEP = "0.02";
inline constexpr int SWAP_WAIT_STEPS = 500;
// A moved-aside installation that could not be removed is renamed to its pellam-update- folder's
// name followed by this: the swap is done with it, and the next start may remove it.
inline constexpr const char* LEFTOVER_SUFFIX = ".left";

// `text` as one word of a POSIX shell: "''" when empty; unchanged when made only of ASCII letters,
// digits and _@%+=:,./-; otherwise between single quotes, each single quote inside as '"'"'.
std::string shell_quote(std::string_view text);

// The script that replaces `old_path` with `new_path` by `install_cmd` (which takes source, then
// destination) and then runs `extra_cleanup` and `relaunch`, once the process `waits_for` (this
// one) has ended. Paths are quoted here; the two shell lines go in as they are, so their callers
// quote what they hold. No side effects.
std::string swap_script(const std::string& old_path, const std::string& new_path, const std::string& relaunch,
                        const std::string& extra_cleanup = "", const std::string& install_cmd = "mv",
                        pid_t waits_for = ::getpid());

// Logs "handing off to swap script:\n<script>" and starts "/bin/sh" "-c" <script> detached (a new
// session, the standard streams and no other descriptor). Returns once it has started; throws
// core::OSError when it cannot be started (the log line is written by then).
void spawn_detached(const std::string& script,
                    platform::process::ProcessRunner& runner = platform::process::system_runner());

}  // namespace core::updater
