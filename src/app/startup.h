// The entry module's testable half: how a launch reads its command line and what it logs first.
// main.cpp runs the sequence; everything here is plain C++ without a window.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/socket_owner.h"

namespace app {

// Ends the process at once: no exit handlers, no teardown of threads still running (the relay,
// the toolkit's servers, calls from the page). Only what was printed is flushed.
[[noreturn]] void end_process(int status);

// The end of a run whose event loop has returned, its last window closed or a quit signal taken
// (platform/toolkit/quit_signals.h): logs that signal, then `closing_line` when given, stops the
// callback relay (its files would name a port anyone may take once this process is gone) and ends
// the process with status 0.
[[noreturn]] void end_after_event_loop(const char* closing_line = nullptr);

// "start argv=[...] <runtime> platform=<system-release-machine> frozen=True|False", followed by
// " update_key=non-release" in a build whose pinned manifest key is not the release key.
std::string start_line(const std::vector<std::string>& argv);

// Why a start whose single-instance lock was refused must fail rather than pass for a duplicate
// launch: the text when the lock port is listened on by a process of another user, or held with
// no listener behind it (bound, or used by a connection) (then no instance of this user is
// running, and ending with status 0 would report a failure as success); nullopt only when a
// listener of this user holds it, or when the kernel's socket tables cannot be read at all (then
// LOCK_HOLDER_UNKNOWN is logged). `port` and `proc_net` exist for tests.
std::optional<std::string> lock_refusal(int port, const std::string& proc_net = core::socket_owner::PROC_NET);
inline constexpr const char* LOCK_HOLDER_UNKNOWN =
    "the kernel's socket tables cannot be read: the holder of the single-instance port is taken for a "
    "running instance of this user";

// The command-line finders. `args` is the whole command line, program path first; only the
// arguments after it are examined. Each gives its value or nullopt.

// The first argument that starts with "signinwithapple://", unchanged.
std::optional<std::string> pending_apple_callback_url(const std::vector<std::string>& args);

// The percent-normalized form of the first argument starting with "pellam://app-open" whose
// normalized form is a Tesla-linking return.
std::optional<std::string> pending_tesla_callback_url(const std::vector<std::string>& args);

// The percent-normalized form of the first argument starting with "pellam://app-open" whose
// normalized form contains "oid=" (mail clients' link wrapping can leave the query encoded too
// deep, "oid%3D").
std::optional<std::string> pending_reset_password_url(const std::vector<std::string>& args);

// Once the command line has been read: overwrites, in place, the characters of every callback URL
// argument (one that starts with "signinwithapple://" or "pellam://app-open") and leaves those
// arguments out of argv (argc shrinks, argv[argc] is null). /proc/<pid>/cmdline shows every local
// user the arguments' memory for as long as the process runs, and a reset link may start the
// program; the toolkit keeps argv, so it gets only the rest.
void scrub_callback_arguments(int& argc, char** argv);

// Debug mode, from the value of KORRIN_DEBUG (nullptr when unset): on for exactly "1".
bool debug_requested(const char* korrin_debug);

// What a start-up failure logs after "STARTUP FAILED:" and writes to standard error: the error as
// Kind('message'), then the step it broke off ("  while starting the callback relay").
std::string failure_trace(const std::exception& error, std::string_view step);

// The operating system's one-line description, e.g. Linux-6.1.0-amd64-x86_64-with-glibc2.36.
std::string platform_description();

}  // namespace app
