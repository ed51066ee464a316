// The head of one HTTP/1.x request as the loopback servers read it. Plain C++ with no system call,
// so the whole parser is a fuzz target of its own (fuzz/http_request_fuzz.cpp).
//
// Head: request line "METHOD SP target SP HTTP/1.x", then header lines "Name: value", then an empty
// line; each line ends in LF, optionally preceded by CR.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

inline constexpr std::size_t MAX_HEAD_BYTES = 16 * 1024;  // request line and headers together
inline constexpr std::size_t MAX_HEADERS = 100;

struct Header {
  std::string name;   // as sent
  std::string value;  // blanks and tabs around it removed
};

struct Request {
  std::string method;   // as sent: letter case counts
  std::string target;   // as sent, query and fragment included
  std::string version;  // "HTTP/1.0" or "HTTP/1.1"
  std::vector<Header> headers;  // in the order received

  // The value of the first header of that name (letter case ignored); nullptr when there is none.
  const std::string* header(std::string_view name) const;
  // The target up to its first "?" or "#".
  std::string path() const;
};

struct ParseResult {
  int status = 0;  // 0 when the head was read; otherwise the status to answer with (400, 431, 505)
  Request request;
};

// Header names compare without regard to ASCII letter case.
bool header_name_equals(std::string_view a, std::string_view b);

// The offset just past the empty line that ends the head, or npos while `bytes` holds no such line.
std::size_t find_head_end(std::string_view bytes);

// Parses one complete head (the bytes up to find_head_end). Never throws except on memory
// exhaustion; every malformed head gives a status instead.
ParseResult parse_request_head(std::string_view head);

// A Content-Length value: blanks and tabs around it, an optional sign, then decimal digits (ASCII
// only). Values past the range of long long saturate. nullopt when it is not such a number.
std::optional<long long> parse_content_length(std::string_view value);

// The standard reason phrase of a status ("Not Found"), or "Unknown".
const char* reason_phrase(int status);

}  // namespace net
