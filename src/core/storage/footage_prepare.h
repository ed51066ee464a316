// Upload-set preparation: turns the recorded minutes the page wants to upload into the files to
// upload, each with its SHA-256: the clips, one SEI CSV per clip, one fused SEI CSV per minute and
// the day GPS logs, all staged in the staging folder. Called by the bridge on its call thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::storage::footage {

// Eligibility ladder defaults; each can be overridden per call by the same name in lower case.
inline constexpr int MIN_SEI_ROWS_PER_MINUTE = 100;
inline constexpr int MIN_SPEED_KMH = 5;
inline constexpr int MAX_SPEED_KMH = 65;
inline constexpr int NIGHT_START_TIME = 22;
inline constexpr int NIGHT_END_TIME = 5;

// The UploadSet {clips, sei, fused, gps, no_valid_sei, dropped_minutes, verdicts} for `minutes`
// (UploadMinute objects). Clips are read only through the real paths the path gate returns under
// `roots`; files are written into `staging_dir` (the staging folder when empty). A clip that is
// refused, unreadable or without metadata drops its minute. All or nothing otherwise: a malformed
// minute, a bad threshold or a failed write throws (core::ValueError, core::OSError); files
// staged until then stay.
nlohmann::ordered_json prepare_upload_set(const nlohmann::ordered_json& minutes,
                                          const std::vector<std::string>& roots,
                                          const std::string& staging_dir = "",
                                          const nlohmann::ordered_json& thresholds = nullptr);

// SHA-256 of a file's bytes in lowercase hex, read in 1 MiB blocks. Throws core::OSError.
std::string sha256_file(const std::string& path);

}  // namespace core::storage::footage
