/*
 * Settles the build environment from the first source that holds text, packaged files before the
 * KORRIN_ENV variable, and checks that text against ENVS; only the final default skips the check.
 */
#include "core/env.h"

#include <cstdlib>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/paths.h"
#include "core/text.h"

namespace core::env {

std::optional<std::string> bundled_env() {
  // Every candidate is read in turn: one that cannot be read (missing, a folder) is passed over.
  for (const auto& path : paths::packaged_candidates("BUILD_ENV")) {
    std::string bytes;
    try {
      bytes = fsutil::read_file(path);
    } catch (const OSError&) {
      continue;
    }
    // Bad UTF-8 is not passed over like an unreadable file: the error leaves the function and
    // later candidates stay unread.
    text::check_utf8(bytes, "the bundled BUILD_ENV file " + path);
    std::string_view value = text::strip(bytes);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::string validate(const std::string& value, const std::string& source) {
  for (const char* e : ENVS)
    if (value == e) return value;
  std::string allowed;
  for (const char* e : ENVS) {
    if (!allowed.empty()) allowed += '/';
    allowed += e;
  }
  throw ValueError(source + " is " + text::quoted(value) + ", expected one of " + allowed);
}

std::string current_env() {
  if (auto stamped = bundled_env()) return validate(*stamped, "the bundled BUILD_ENV file");
  const char* raw = std::getenv("KORRIN_ENV");
  // getenv gives null for an unset variable, which no string may be built from; unset and blank
  // both end in the default.
  std::string value(text::strip(raw ? raw : ""));
  if (!value.empty()) return validate(value, "KORRIN_ENV");
  return "dev";
}

}  // namespace core::env
