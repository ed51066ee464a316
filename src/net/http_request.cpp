/*
 * Splits the head of an HTTP/1.x request into a Request, and holds small helpers for header names,
 * Content-Length values and reason phrases. The server calls find_head_end on its growing buffer
 * until an offset comes back, then hands exactly that prefix to parse_request_head. Lines are cut
 * as views into the caller's bytes, checked, and copied into strings only once accepted. Nothing
 * here keeps state between calls.
 */
#include "net/http_request.h"

#include <climits>

namespace net {
namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61). Bytes from 0x80
  // up stay above 'z' and are refused.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Control characters other than tab, and DEL, never belong in a request line or a header.
bool has_control(std::string_view s, bool allow_tab) {
  // Unsigned matters: as a signed char, a byte from 0x80 up would be negative and count as a
  // control character.
  for (unsigned char c : s) {
    if (c == '\t' && allow_tab) continue;
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The lines of the head without their line ends; the empty line that ends it is not included.
std::vector<std::string_view> head_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t lf = head.find('\n', start);
    if (lf == std::string_view::npos) lf = head.size();
    std::string_view line = head.substr(start, lf - start);
    // Only one CR goes; a second stays in the line and gets the head refused.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
    start = lf + 1;
  }
  return lines;
}

// 0 for a usable request line, else the status that refuses it.
int parse_request_line(std::string_view line, Request& out) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return 400;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed, so "GET  / HTTP/1.1" with a doubled space is a 400.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method) || target.empty() || has_control(target, false)) return 400;
  // "HTTP/" major "." minor, one digit each.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.') return 400;
  if (version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') return 400;
  // Comes after the shape checks: "HTTP/2.0" gives 505, but "HTTP/2" is malformed and gives 400.
  if (version[5] != '1') return 505;
  out.method = method;
  out.target = target;
  out.version = version;
  return 0;
}

}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Only letters are folded. Setting the bit blindly would make '^' (0x5E) equal '~' (0x7E), and
    // both may occur in names.
    if (x >= 'A' && x <= 'Z') x |= 0x20;
    if (y >= 'A' && y <= 'Z') y |= 0x20;
    if (x != y) return false;
  }
  return true;
}

const std::string* Request::header(std::string_view name) const {
  // The pointer returned leads into `headers`, so it is good only while that vector is unchanged.
  for (const auto& h : headers)
    if (header_name_equals(h.name, name)) return &h.value;
  return nullptr;
}

std::string Request::path() const { return target.substr(0, target.find_first_of("?#")); }

std::size_t find_head_end(std::string_view bytes) {
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) return std::string_view::npos;
    std::size_t len = lf - start;
    // For "GET / HTTP/1.1\r\n\r\n" the first LF is at 15, the next line is a lone CR at 16, and
    // the result is 18. head_lines must agree on what counts as empty.
    if (len == 0 || (len == 1 && bytes[start] == '\r')) return lf + 1;
    start = lf + 1;
  }
  return std::string_view::npos;
}

ParseResult parse_request_head(std::string_view head) {
  ParseResult result;
  // The server reads up to one byte past the limit, so a complete head can still be too long here.
  if (head.size() > MAX_HEAD_BYTES) {
    result.status = 431;
    return result;
  }
  std::vector<std::string_view> lines = head_lines(head);
  if (lines.empty()) {
    result.status = 400;
    return result;
  }
  if ((result.status = parse_request_line(lines[0], result.request)) != 0) return result;
  // The request line is not counted; `lines` is not empty here, so the subtraction cannot wrap.
  if (lines.size() - 1 > MAX_HEADERS) {
    result.status = 431;
    return result;
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t colon = line.find(':');
    // A folded continuation line, a name with blanks before its colon or no colon at all.
    if (colon == std::string_view::npos || !is_token(line.substr(0, colon)) || has_control(line, true)) {
      result.status = 400;
      return result;
    }
    result.request.headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
  }
  return result;
}

std::optional<long long> parse_content_length(std::string_view value) {
  std::string_view s = trim_blanks(value);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, so nothing overflows: after 922337203685477580 a 7 gives exactly
    // LLONG_MAX, while an 8 saturates. The loop still goes on, so a later non-digit yields
    // nullopt.
    n = n > (LLONG_MAX - digit) / 10 ? LLONG_MAX : n * 10 + digit;
  }
  // Cannot overflow, as n is at most LLONG_MAX. Callers must expect negative results.
  return negative ? -n : n;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // Handlers may reply with a status not listed, such as 304, which is then sent as "304
    // Unknown".
    default: return "Unknown";
  }
}

}  // namespace net
