#include "core/logsafe.h"

#include <optional>

#include "core/text.h"

namespace core::logsafe {
namespace {

bool is_quote(char c) { return c == '\'' || c == '"'; }

using Names = std::span<const std::string_view>;

// Length of the key of `names` that starts at s[pos] (any ASCII letter case), or 0.
size_t match_key(std::string_view s, size_t pos, Names names) {
  for (std::string_view k : names) {
    if (pos + k.size() <= s.size() && text::iequals_ascii(s.substr(pos, k.size()), k)) return k.size();
  }
  return 0;
}

// The code point that ends just before `pos`, or nullopt at the start or on a broken sequence.
std::optional<char32_t> code_point_before(std::string_view s, size_t pos) {
  if (pos == 0) return std::nullopt;
  size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t p = start;
  auto cp = text::next_code_point(s, p);
  if (!cp || p != pos) return std::nullopt;
  return cp;
}

bool word_boundary_before(std::string_view s, size_t pos) {
  if (pos == 0) return true;
  if (auto cp = code_point_before(s, pos)) return !text::is_word_char(*cp);
  return true;  // a stray byte is no letter, digit or underscore
}

// True when the code point at `pos` may stand in a key=value value.
bool value_char_at(std::string_view s, size_t pos, size_t& next) {
  const char c = s[pos];
  if (c == '&' || c == '#' || is_quote(c)) return false;
  next = pos;
  auto cp = text::next_code_point(s, next);
  return !(cp && text::is_space_char(*cp));
}

std::string pass_key_value(std::string_view s, Names names) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t klen = word_boundary_before(s, i) ? match_key(s, i, names) : 0;
    if (klen && i + klen < s.size() && s[i + klen] == '=') {
      size_t v = i + klen + 1;
      size_t next = v;
      size_t end = v;
      while (end < s.size() && value_char_at(s, end, next)) end = next;
      if (end > v) {
        out.append(s.substr(i, klen));
        out += "=***";
        i = end;
        continue;
      }
    }
    out += s[i];
    ++i;
  }
  return out;
}

size_t skip_space(std::string_view s, size_t pos) {
  while (pos < s.size()) {
    size_t next = pos;
    auto cp = text::next_code_point(s, next);
    if (!cp || !text::is_space_char(*cp)) break;
    pos = next;
  }
  return pos;
}

std::string pass_quoted_map(std::string_view s, Names names) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (is_quote(s[i])) {
      size_t klen = match_key(s, i + 1, names);
      size_t p = i + 1 + klen;
      if (klen && p < s.size() && is_quote(s[p])) {
        p = skip_space(s, p + 1);
        if (p < s.size() && s[p] == ':') {
          p = skip_space(s, p + 1);
          if (p < s.size() && is_quote(s[p])) {
            const char q = s[p];
            size_t close = p + 1;
            while (close < s.size() && s[close] != q && s[close] != '\n') ++close;
            if (close < s.size() && s[close] == q) {
              out.append(s.substr(i, p - i));
              out += q;
              out += "***";
              out += q;
              i = close + 1;
              continue;
            }
          }
        }
      }
    }
    out += s[i];
    ++i;
  }
  return out;
}

}  // namespace

std::string redact(std::string_view message) { return redact(message, SECRETS); }

std::string redact(std::string_view message, std::span<const std::string_view> names) {
  try {
    return pass_quoted_map(pass_key_value(message, names), names);
  } catch (...) {
    return std::string(message);
  }
}

}  // namespace core::logsafe
