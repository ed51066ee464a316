// The loopback servers' request parser on arbitrary bytes: a head is found or not, parsed or refused
// with a status, and whatever is parsed holds together.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/http_request.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const size_t end = net::find_head_end(bytes);
  const std::string_view head = end == std::string_view::npos ? bytes : bytes.substr(0, end);
  check(end == std::string_view::npos || (end <= size && end > 0 && bytes[end - 1] == '\n'));

  const net::ParseResult p = net::parse_request_head(head);
  if (p.status != 0) {
    check(p.status == 400 || p.status == 431 || p.status == 505);
    return 0;
  }
  const net::Request& r = p.request;
  check(!r.method.empty() && !r.target.empty() && r.version.size() == 8 && r.version.rfind("HTTP/1.", 0) == 0);
  check(r.headers.size() <= net::MAX_HEADERS);
  check(r.path().size() <= r.target.size());
  for (const auto& h : r.headers) {
    check(!h.name.empty());
    check(h.value.empty() || (h.value.front() != ' ' && h.value.back() != ' '));
    check(r.header(h.name) != nullptr);
    if (net::parse_content_length(h.value)) check(h.value.find_first_of("0123456789") != std::string::npos);
  }
  return 0;
}
