// The one diagnostic log, startup.log: every writer appends whole lines of the form
// "YYYY-MM-DDTHH:MM:SS  [tag] message". Writers open, append one line and close; no lock.
// Users send this file to support, so every writer here masks secrets first. Text in it may come
// from the page or a drive, so a message is written as UTF-8 (invalid bytes replaced), its control
// characters escaped, its length capped, and the file kept to a bounded size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core::diag {

// A message longer than this many bytes is cut there (on a character boundary) and marked.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 16 * 1024;
// A log that grows past MAX_LOG_BYTES is cut down to about its newest KEEP_LOG_BYTES, whole lines.
inline constexpr std::uint64_t MAX_LOG_BYTES = 8 * 1024 * 1024;
inline constexpr std::uint64_t KEEP_LOG_BYTES = 4 * 1024 * 1024;

// The log's path after its folder has been made (and, outside Windows, set to 0700).
// Throws core::OSError when the folder cannot be made.
std::string log_path();

// The shell's writer: appends the message as one untagged line (its own line feeds aside, which
// become continuation lines), redacted, escaped and capped; keeps the file at 0600. Never throws.
void write(std::string_view message);

// A tagged writer ("oauth_bridge", "updater", ...): redacts and appends "[tag] message".
// Never throws.
void write_tagged(std::string_view tag, std::string_view message);

// Rewrites an existing log through the redactor, once per start, only when that changes it.
// A log that is missing, unreadable or not UTF-8 is left untouched. Never throws.
void scrub_existing_log();

// The line (without line end) that a writer appends for `message` at time `now`.
std::string format_line(std::string_view tag, std::string_view message, long long now);

// The message as the writers put it in the log, before the time and tag: decoded as UTF-8 with
// invalid bytes replaced, control characters but line feeds escaped, secrets masked, cut to
// MAX_MESSAGE_BYTES with the number of bytes left out. Never throws except on memory exhaustion.
std::string clean_message(std::string_view message);

// Text from outside (the page's console, a toolkit record) as one line: its line feeds escaped too,
// so it can neither forge a line of its own nor pass for a continuation line.
std::string one_line(std::string_view text);

}  // namespace core::diag
