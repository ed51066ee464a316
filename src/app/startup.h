// The entry module's testable half: how a launch reads its command line and what it logs first.
// main.cpp runs the sequence; everything here is plain C++ without a window.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace app {

// "start argv=[...] <runtime> platform=<system-release-machine> frozen=True|False", followed by
// " update_key=non-release" in a build whose pinned manifest key is not the release key.
std::string start_line(const std::vector<std::string>& argv);

// Why a start whose single-instance lock was refused must fail rather than pass for a duplicate
// launch: the text when the lock port is held by a process of another user (then no instance of
// this user is running, and ending with status 0 would report a failure as success); nullopt when
// the holder is this user's or cannot be told. `port` and `proc_net` exist for tests.
std::optional<std::string> lock_refusal(int port, const std::string& proc_net = "/proc/net");

// The operating system's one-line description, e.g. Linux-6.1.0-amd64-x86_64-with-glibc2.36.
std::string platform_description();

}  // namespace app
