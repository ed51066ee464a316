// The version's single source: the one `version = "..."` line of project.toml. The build reads and
// changes it through this module (pellam-version); at run time it is only the fallback when the
// packaged VERSION file cannot be read.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace version {

// "project.toml", resolved against the current folder when used.
std::string default_path();

// The captured values of every `^version\s*=\s*"..."` line. Throws core::ValueError unless there
// is exactly one.
std::vector<std::string> matches(const std::string& text);

// The version of the file (default_path() when none). Throws core::OSError when the file cannot be
// read, core::UnicodeDecodeError when it is not UTF-8, core::ValueError on a bad count.
std::string read(const std::optional<std::string>& path = std::nullopt);

// Rewrites the one version line to `version = "<v>"`; everything else unchanged, line ends LF.
// Nothing is written when the count is not one. The file is replaced atomically.
void write(const std::string& v, const std::optional<std::string>& path = std::nullopt);

// "1.4.2" -> "1.4.3". Throws core::ValueError when there is no dot or the last part is not a
// decimal integer.
std::string bump_patch(const std::string& v);

}  // namespace version
