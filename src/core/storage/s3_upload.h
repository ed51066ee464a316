// Sends one local file to a presigned object-storage URL with a single HTTPS PUT. The bridge's
// upload_file_bytes calls upload_file once per file, several at a time on threads of its own,
// trusting what core::https_trust::ssl_context() trusts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/cancel_flag.h"

namespace core::storage::s3_upload {

using json = nlohmann::ordered_json;

inline constexpr double DEFAULT_CPU_LIMIT = 60;      // percent of whole-system load
inline constexpr double LOAD_SAMPLE_SECONDS = 0.2;
inline constexpr double LOAD_PAUSE_SECONDS = 0.5;
inline constexpr long NETWORK_TIMEOUT_SECONDS = 1200;  // per blocking network step
inline constexpr int DEFAULT_CORE_COUNT = 4;

inline constexpr const char* REASON_CANCELLED = "cancelled";
inline constexpr const char* REASON_NOT_REGULAR = "path is not a regular file on an external drive";

// Uploads the file at `path` to `presigned_url`, testing `cancel` at its check points. The path
// is accepted only when it is a regular file under one of `allowed_roots` (none admits no file).
// Returns {"ok": true} or {"ok": false, "reason": ...}; an error of the path check or of the
// load measurement is thrown. Blocks the calling thread; any thread may call it.
json upload_file(const std::string& path, const std::string& presigned_url, const CancelFlag& cancel,
                 double cpu_limit = DEFAULT_CPU_LIMIT,
                 const std::vector<std::string>& allowed_roots = {});

// upload_file after its cancel test and path check: `real_path` is the checked, resolved path.
// Waits in the load gate, reads the file and sends it.
json upload_checked_file(const std::string& real_path, const std::string& presigned_url,
                         const CancelFlag& cancel, double cpu_limit);

// upload_checked_file after its load gate: reads the file and sends it, timing from its start.
json send_file(const std::string& real_path, const std::string& presigned_url, const CancelFlag& cancel);

// The number of cores the page may plan its concurrent uploads with: physical, else logical,
// else DEFAULT_CORE_COUNT. Never throws.
int cpu_core_count();

// A failure reason once the body existed: "<error> (after <sent> of <size> bytes, <secs>s[, via
// system proxy])", the seconds rounded half to even.
std::string failure_reason(std::string_view error, std::uint64_t sent, std::uint64_t size,
                           double seconds, bool via_proxy);

// Result objects.
json success();
json failure(std::string_view reason);

}  // namespace core::storage::s3_upload
