// The entry module's testable half: how a launch reads its command line and what it logs first.
// main.cpp runs the sequence; everything here is plain C++ without a window.
#pragma once

#include <string>
#include <vector>

namespace app {

// "start argv=[...] <runtime> platform=<system-release-machine> frozen=True|False", followed by
// " update_key=non-release" in a build whose pinned manifest key is not the release key.
std::string start_line(const std::vector<std::string>& argv);

// The argument list in list form: ['a', "it's", 'c'].
std::string list_form(const std::vector<std::string>& items);

// The operating system's one-line description, e.g. Linux-6.1.0-amd64-x86_64-with-glibc2.36.
std::string platform_description();

}  // namespace app
