// Child processes the system starts and reads: a program run with an argument vector (never
// through a shell), its standard output captured, bounded in time. The macOS disk report runs
// through here; the updater's helpers will too. Any thread may call it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace core::child_process {

// Runs argv[0] (looked up on PATH when it holds no "/") with the arguments, standard input from
// /dev/null, standard output captured and standard error discarded. The output when the child
// exits with status 0 within `timeout_ms`; nullopt when it cannot be started, exits otherwise or
// takes longer (it is then killed and reaped). Never throws except on memory exhaustion.
std::optional<std::string> capture_output(const std::vector<std::string>& argv, int timeout_ms);

}  // namespace core::child_process
