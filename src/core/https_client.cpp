/*
 * The header callback fills the caller's string during a transfer, and http_error_text can then
 * word it with the status.
 */
#include "core/https_client.h"

#include <cstdlib>
#include <string_view>

#include "core/text.h"

namespace core::https_client {

size_t keep_reason_phrase(char* data, size_t size, size_t nitems, void* reason) {
  std::string_view line(data, size * nitems);
  if (line.substr(0, 5) == "HTTP/") {
    auto sp1 = line.find(' ');
    // With no second blank, as in "HTTP/1.1 403", the empty result still replaces an earlier
    // response's phrase.
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    *static_cast<std::string*>(reason) = sp2 == std::string_view::npos ? "" : std::string(text::strip(line.substr(sp2 + 1)));
  }
  // Skipped lines count as consumed too, since libcurl aborts the transfer on any other count.
  return size * nitems;
}

std::string http_error_text(long status, const std::string& reason) {
  return "HTTP Error " + std::to_string(status) + ":" + (reason.empty() ? "" : " " + reason);
}

std::optional<std::string> system_https_proxy() {
  if (const char* lower = std::getenv("https_proxy")) {
    if (*lower) return std::string(lower);
    // Returning here lets an empty https_proxy override a set HTTPS_PROXY.
    return std::nullopt;
  }
  if (const char* upper = std::getenv("HTTPS_PROXY"); upper && *upper) return std::string(upper);
  return std::nullopt;
}

}  // namespace core::https_client
