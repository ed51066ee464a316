// What the program's HTTPS clients share beside their trust (https_trust): how they read an
// answer's status line and word a status outside 2xx, and which proxy they go through. The
// uploads, the update channel and the wallet broadcasts use them with their libcurl handles.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace core::https_client {

// A libcurl header callback: keeps the reason phrase of the last status line in the std::string
// that CURLOPT_HEADERDATA points at ("HTTP/1.1 403 Forbidden" keeps "Forbidden"). Never throws
// except on memory exhaustion.
size_t keep_reason_phrase(char* data, size_t size, size_t nitems, void* reason);

// The text of a final status outside 2xx: "HTTP Error 403: Forbidden" ("HTTP Error 599:" without
// a reason phrase).
std::string http_error_text(long status, const std::string& reason);

// The https proxy that the process environment names (https_proxy, else HTTPS_PROXY; an empty
// lower-case value names none). Read afresh on every call.
std::optional<std::string> system_https_proxy();

}  // namespace core::https_client
