#include "core/logsafe.h"

#include <array>
#include <optional>

#include "core/text.h"

namespace core::logsafe {
namespace {

bool is_quote(char c) { return c == '\'' || c == '"'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when a key may begin with the byte `c`: the first letter of a key in either case, or the
// first byte of a character outside ASCII (which may fold to one). Lets the passes skip most of a
// text cheaply; the start-up scrub runs them over the whole log.
bool may_start_key(char c) {
  static const auto table = [] {
    std::array<bool, 128> t{};
    for (std::string_view key : SECRETS) t[static_cast<unsigned char>(ascii_lower(key[0]))] = true;
    return t;
  }();
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || table[static_cast<unsigned char>(ascii_lower(c))];
}

// Length in bytes of the ASCII `key` written at s[pos] in any letter case, or 0. Each code point
// of the text is folded, so the Kelvin sign stands for "k" and the long s for "s".
size_t match_one(std::string_view s, size_t pos, std::string_view key) {
  size_t p = pos;
  for (char k : key) {
    if (p >= s.size()) return 0;
    const char want = ascii_lower(k);
    if (static_cast<unsigned char>(s[p]) < 0x80) {
      if (ascii_lower(s[p]) != want) return 0;
      ++p;
      continue;
    }
    const auto cp = text::next_code_point(s, p);
    if (!cp || text::fold_case(*cp) != static_cast<char32_t>(want)) return 0;
  }
  return p - pos;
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

// A key starts here only when no letter, number or underscore of any script stands before it.
bool word_boundary_before(std::string_view s, size_t pos) {
  if (auto cp = code_point_before(s, pos)) return !text::is_word_char(*cp);
  return true;  // the start of the text, or a stray byte, which is no letter
}

bool space_at(std::string_view s, size_t pos, size_t& next) {
  next = pos;
  auto cp = text::next_code_point(s, next);
  return cp && text::is_space_char(*cp);
}

size_t skip_space(std::string_view s, size_t pos) {
  size_t next = pos;
  while (pos < s.size() && space_at(s, pos, next)) pos = next;
  return pos;
}

// The position of the quote that closes a value opened by s[open], on the same line, with
// backslash escapes honoured; nullopt when the line ends first.
std::optional<size_t> closing_quote(std::string_view s, size_t open) {
  const char q = s[open];
  for (size_t i = open + 1; i < s.size() && s[i] != '\n'; ++i) {
    if (s[i] == '\\') {
      if (i + 1 < s.size() && s[i + 1] != '\n') ++i;
      continue;
    }
    if (s[i] == q) return i;
  }
  return std::nullopt;
}

size_t line_end(std::string_view s, size_t pos) {
  const size_t nl = s.find('\n', pos);
  return nl == std::string_view::npos ? s.size() : nl;
}

// Tries `At` at every position from left to right. A matcher that recognises its form at s[i]
// appends the replacement to `rep` and returns where the replaced text ends; scanning goes on
// there. Unmatched text is copied in whole runs, and not at all when nothing matches (the usual
// case: the start-up scrub runs every pass over the whole log).
template <size_t (*At)(std::string_view, size_t, std::string&)>
bool scan(std::string& text) {
  const std::string_view s = text;
  std::string out, rep;
  size_t copied = 0;
  bool changed = false;
  for (size_t i = 0; i < s.size();) {
    const size_t end = At(s, i, rep);
    if (!end) {
      ++i;
      continue;
    }
    if (s.compare(i, end - i, rep) != 0) {  // a value masked before stays as it is
      if (!changed) out.reserve(s.size());
      changed = true;
      out.append(s.substr(copied, i - copied));
      out += rep;
      copied = end;
    }
    rep.clear();
    i = end;
  }
  if (!changed) return false;
  out.append(s.substr(copied));
  text = std::move(out);
  return true;
}

// key=value, the value bare (to "&", "#", whitespace or a quote) or quoted.
size_t key_value_at(std::string_view s, size_t i, std::string& out) {
  if (!may_start_key(s[i]) || !word_boundary_before(s, i)) return 0;
  for (std::string_view key : SECRETS) {
    const size_t klen = match_one(s, i, key);
    const size_t v = i + klen + 1;
    if (!klen || v - 1 >= s.size() || s[v - 1] != '=' || v >= s.size()) continue;
    if (is_quote(s[v])) {
      const auto close = closing_quote(s, v);
      out.append(s.substr(i, v - i));
      out += s[v];
      out += "***";
      if (!close) return line_end(s, v);
      out += s[v];
      return *close + 1;
    }
    size_t end = v, next = v;
    while (end < s.size() && s[end] != '&' && s[end] != '#' && !is_quote(s[end]) && !space_at(s, end, next))
      end = next;
    if (end == v) continue;
    out.append(s.substr(i, klen));
    out += "=***";
    return end;
  }
  return 0;
}

// "Authorization:" (or "Proxy-Authorization:") and the rest of its line.
size_t header_at(std::string_view s, size_t i, std::string& out) {
  if ((s[i] != 'A' && s[i] != 'a' && static_cast<unsigned char>(s[i]) < 0x80) || !word_boundary_before(s, i))
    return 0;
  const size_t klen = match_one(s, i, "Authorization");
  if (!klen) return 0;
  size_t p = skip_space(s, i + klen);
  if (p >= s.size() || s[p] != ':') return 0;
  p = skip_space(s, p + 1);
  const size_t end = line_end(s, p);
  if (p == end) return 0;
  out.append(s.substr(i, p - i));
  out += "***";
  return end;
}

// "scheme://user:password@": what stands between "//" and "@".
size_t userinfo_at(std::string_view s, size_t i, std::string& out) {
  if (s[i] != ':' || s.substr(i, 3) != "://") return 0;
  const size_t start = i + 3;
  size_t p = start, next = start;
  while (p < s.size() && s[p] != '@' && s[p] != '/' && s[p] != '?' && s[p] != '#' && !is_quote(s[p]) &&
         !space_at(s, p, next))
    p = next;
  if (p == start || p >= s.size() || s[p] != '@') return 0;
  out += "://***@";
  return p + 1;
}

// "key": "value" with either quote on each side.
size_t quoted_map_at(std::string_view s, size_t i, std::string& out) {
  if (!is_quote(s[i])) return 0;
  for (std::string_view key : SECRETS) {
    const size_t klen = match_one(s, i + 1, key);
    size_t p = i + 1 + klen;
    if (!klen || p >= s.size() || !is_quote(s[p])) continue;
    p = skip_space(s, p + 1);
    if (p >= s.size() || s[p] != ':') continue;
    p = skip_space(s, p + 1);
    if (p >= s.size() || !is_quote(s[p])) continue;
    const auto close = closing_quote(s, p);
    if (!close) continue;  // a value that runs past its line is not this form
    out.append(s.substr(i, p - i));
    out += s[p];
    out += "***";
    out += s[p];
    return *close + 1;
  }
  return 0;
}

}  // namespace

bool redact_in_place(std::string& text) {
  try {
    bool changed = scan<key_value_at>(text);
    changed |= scan<header_at>(text);
    changed |= scan<userinfo_at>(text);
    changed |= scan<quoted_map_at>(text);
    return changed;
  } catch (...) {
    return false;  // only memory can run out here; the text is then left as it was
  }
}

std::string redact(std::string_view message) {
  try {
    std::string text(message);
    redact_in_place(text);
    return text;
  } catch (...) {
    return std::string(message);
  }
}

}  // namespace core::logsafe
