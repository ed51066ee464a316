// The build environment of this build: dev, stage or prod. Read afresh on every call from the
// packaged BUILD_ENV file, else KORRIN_ENV, else "dev". Safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>

namespace core::env {

inline constexpr std::array<const char*, 3> ENVS = {"dev", "stage", "prod"};

// One of ENVS. Throws core::ValueError when BUILD_ENV or KORRIN_ENV holds anything else, and
// core::UnicodeDecodeError (a value error) when a BUILD_ENV file is not UTF-8. A stamped
// BUILD_ENV decides alone.
std::string current_env();

// `value` when it is one of ENVS; otherwise ValueError "<source> is '<value>', expected one of
// dev/stage/prod".
std::string validate(const std::string& value, const std::string& source);

// The first non-blank BUILD_ENV text among the packaged files of that name, stripped; nullopt
// when none.
std::optional<std::string> bundled_env();

}  // namespace core::env
