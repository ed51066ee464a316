// What every step of self-update shares: its tagged log writer, its error type and the name of
// this operating system. The channel half (manifest check, fetch, download) and the local half
// (update-file validation, replacement) both use them.
#pragma once

#include <string>
#include <string_view>

#include "core/errors.h"

namespace core::updater {

// Anything that must abort an update and leave the installation untouched. Errors of the HTTP
// client, the JSON reader, the file system or a child tool are not wrapped in it.
class UpdateError : public Error {
 public:
  using Error::Error;
  const char* kind() const noexcept override { return "UpdateError"; }
};

// The updater's log writer: redacts `msg`, prints "[updater] <msg>" to standard output (flushed)
// and appends "<local time>  [updater] <msg>" to the diagnostic log. Never fails its caller; any
// thread may call it, no lock is taken.
void log(std::string_view msg);

// "mac", "win" or "linux": the suffix and label of an update file and the per-system apply.
std::string platform_key();

// The key for an operating-system name as uname reports it: "Darwin" gives "mac", "Windows"
// gives "win", every other name "linux".
std::string platform_key_for(std::string_view os_name);

// The machine architecture as the system reports it ("x86_64", "arm64"); "" when unknown.
std::string machine();

}  // namespace core::updater
