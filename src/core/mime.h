// The process-wide MIME table: file-name extension to content type. Starts from a built-in list,
// overlaid by the system's table (/etc/mime.types) the first time it is used; the page's file
// server takes every content type from here, and start-up pins the two the page bundle depends on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core::mime {

// The content type for `file_name` by its extension (".js"), nullopt when the table has none.
// Thread-safe.
std::optional<std::string> guess_type(std::string_view file_name);

// Maps `extension` (with its dot) to `type`, replacing whatever the table held. Thread-safe.
void add_type(const std::string& type, const std::string& extension);

// Forgets what the table holds for `extension` (with its dot), so a test can put the table back as
// it found it. Thread-safe.
void remove_type(const std::string& extension);

}  // namespace core::mime
