// The one diagnostic log, startup.log: every writer appends whole lines of the form
// "YYYY-MM-DDTHH:MM:SS  [tag] message". Writers open, append one line and close; no lock.
// Users send this file to support, so every writer here masks secrets first.
#pragma once

#include <string>
#include <string_view>

namespace core::diag {

// The log's path after its folder has been made (and, outside Windows, set to 0700).
// Throws core::OSError when the folder cannot be made.
std::string log_path();

// The shell's writer: redacts, appends one untagged line, keeps the file at 0600. Never throws.
void write(std::string_view message);

// A tagged writer ("oauth_bridge", "updater", ...): redacts and appends "[tag] message".
// Never throws.
void write_tagged(std::string_view tag, std::string_view message);

// Rewrites an existing log through the redactor, once per start, only when that changes it.
// A log that is missing, unreadable or not UTF-8 is left untouched. Never throws.
void scrub_existing_log();

// The line (without line end) that a writer appends for `message` at time `now`.
std::string format_line(std::string_view tag, std::string_view message, long long now);

}  // namespace core::diag
