#include "core/logsafe.h"

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "core/text.h"

namespace core::logsafe {
namespace {

// Escapes hidden inside escapes are looked through this many times.
constexpr int ESCAPE_PASSES = 16;

bool is_quote(char c) { return c == '\'' || c == '"'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The keys that may begin with the byte `c`, as a set of bits over SECRETS: those whose first
// letter it is in either case, or all of them for the first byte of a character outside ASCII
// (which may fold to one). Lets the passes skip most of a text cheaply; the start-up scrub runs
// them over the whole log.
using KeySet = std::uint32_t;
static_assert(std::size(SECRETS) <= 32, "one bit per key");

KeySet keys_starting(char c) {
  static const auto table = [] {
    std::array<KeySet, 128> t{};
    for (size_t k = 0; k < std::size(SECRETS); ++k)
      t[static_cast<unsigned char>(ascii_lower(SECRETS[k][0]))] |= KeySet{1} << k;
    return t;
  }();
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 ? ~KeySet{0} : table[static_cast<unsigned char>(ascii_lower(c))];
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

bool is_line_break(char32_t cp) {
  return (cp >= 0x0A && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1E) || cp == 0x85 || cp == 0x2028 || cp == 0x2029;
}

// Whitespace within a line: what may stand around the ":" or "=" after a key.
size_t skip_blanks(std::string_view s, size_t pos) {
  for (size_t next = pos; pos < s.size(); pos = next) {
    auto cp = text::next_code_point(s, next);
    if (!cp || !text::is_space_char(*cp) || is_line_break(*cp)) break;
  }
  return pos;
}

// The spaces that join the parts of one value (typed into a password, say) rather than end it.
bool is_no_break_space(char32_t cp) { return cp == 0xA0 || cp == 0x2007 || cp == 0x202F; }

// True when the quote at s[q] ends the text it stands in: nothing, or no letter, number or
// underscore, follows it. One followed by a letter is an apostrophe inside a word ("it's").
bool quote_closes(std::string_view s, size_t q) {
  size_t p = q + 1;
  if (p >= s.size()) return true;
  auto cp = text::next_code_point(s, p);
  return !cp || !text::is_word_char(*cp);
}

// The position of the quote that closes a value opened by s[open], on the same line, with
// backslash escapes honoured: the first one that ends a word, else the first one at all; nullopt
// when the line ends first.
std::optional<size_t> closing_quote(std::string_view s, size_t open) {
  const char q = s[open];
  std::optional<size_t> first;
  for (size_t i = open + 1; i < s.size() && s[i] != '\n'; ++i) {
    if (s[i] == '\\') {
      if (i + 1 < s.size() && s[i + 1] != '\n') ++i;
      continue;
    }
    if (s[i] != q) continue;
    if (quote_closes(s, i)) return i;
    if (!first) first = i;
  }
  return first;
}

// Where a bare value that starts at s[v] ends: at "&", "#", whitespace other than a no-break
// space, or a quote that closes the text around it.
size_t bare_value_end(std::string_view s, size_t v) {
  size_t end = v;
  while (end < s.size()) {
    const char c = s[end];
    if (c == '&' || c == '#' || (is_quote(c) && quote_closes(s, end))) break;
    size_t next = end;
    auto cp = text::next_code_point(s, next);
    if (cp && text::is_space_char(*cp) && !is_no_break_space(*cp)) break;
    end = next;
  }
  return end;
}

// "Bearer", blanks and a token at s[i]: where the token starts and ends.
std::optional<std::pair<size_t, size_t>> bearer_token(std::string_view s, size_t i) {
  const size_t klen = match_one(s, i, "Bearer");
  if (!klen) return std::nullopt;
  const size_t t = skip_blanks(s, i + klen);
  if (t == i + klen || t >= s.size()) return std::nullopt;
  const size_t end = bare_value_end(s, t);
  if (end == t) return std::nullopt;
  return std::pair{t, end};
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

// Where the value after a key that ends at s[p] starts: "=" at once (key=value), or blanks and
// "=" (key = value), or ":" with blanks or none on either side (key: value). 0 for none of these.
size_t value_start(std::string_view s, size_t p) {
  if (p >= s.size()) return 0;
  if (s[p] == '=') return p + 1;
  const size_t q = skip_blanks(s, p);
  if (q >= s.size()) return 0;
  if (s[q] == ':' || (s[q] == '=' && q > p)) return skip_blanks(s, q + 1);
  return 0;
}

// Appends the mask of the value that starts at s[v] and returns where the value ends; 0 when
// there is none. A quoted value is masked whole (to its closing quote, or to the end of the line
// when it has none), the quotes kept; a bare one to its end, a "Bearer <token>" with its token.
size_t mask_value(std::string_view s, size_t v, std::string& out) {
  if (v >= s.size()) return 0;
  if (is_quote(s[v])) {
    const auto close = closing_quote(s, v);
    out += s[v];
    out += "***";
    if (!close) return line_end(s, v);
    out += s[v];
    return *close + 1;
  }
  size_t end = bare_value_end(s, v);
  if (end == v) return 0;
  if (auto token = bearer_token(s, v)) end = token->second;
  out += "***";
  return end;
}

// key=value, key = value or key: value; the value bare or quoted.
size_t key_value_at(std::string_view s, size_t i, std::string& out) {
  const KeySet candidates = keys_starting(s[i]);
  if (!candidates || !word_boundary_before(s, i)) return 0;
  for (size_t k = 0; k < std::size(SECRETS); ++k) {
    if (!((candidates >> k) & 1)) continue;
    const size_t klen = match_one(s, i, SECRETS[k]);
    if (!klen) continue;
    const size_t v = value_start(s, i + klen);
    if (!v) continue;
    out.append(s.substr(i, v - i));
    if (const size_t end = mask_value(s, v, out)) return end;
    out.clear();
  }
  return 0;
}

// "Bearer <token>", wherever it stands.
size_t bearer_at(std::string_view s, size_t i, std::string& out) {
  if (s[i] != 'B' && s[i] != 'b') return 0;
  const auto token = bearer_token(s, i);
  if (!token || !word_boundary_before(s, i)) return 0;
  out.append(s.substr(i, token->first - i));
  out += "***";
  return token->second;
}

// A header that carries a credential ("Authorization:", "Proxy-Authorization:", "Cookie:",
// "Set-Cookie:", ...): a quoted value whole, else everything after the colon on that line.
size_t header_at(std::string_view s, size_t i, std::string& out) {
  const char c = ascii_lower(s[i]);
  if (c != 'a' && c != 'c' && c != 'x' && static_cast<unsigned char>(s[i]) < 0x80) return 0;
  for (std::string_view name : HEADERS) {
    const size_t klen = match_one(s, i, name);
    if (!klen || !word_boundary_before(s, i)) continue;
    size_t p = skip_blanks(s, i + klen);
    if (p >= s.size() || s[p] != ':') continue;
    p = skip_blanks(s, p + 1);
    const size_t end = line_end(s, p);
    if (p == end) continue;
    out.append(s.substr(i, p - i));
    if (is_quote(s[p])) return mask_value(s, p, out);
    out += "***";
    return end;
  }
  return 0;
}

// "//user:password@", after a scheme or without one: what stands between "//" and "@".
size_t userinfo_at(std::string_view s, size_t i, std::string& out) {
  if (s[i] != '/' || s.substr(i, 2) != "//") return 0;
  const size_t start = i + 2;
  size_t p = start, next = start;
  while (p < s.size() && s[p] != '@' && s[p] != '/' && s[p] != '?' && s[p] != '#' && !is_quote(s[p]) &&
         !space_at(s, p, next))
    p = next;
  if (p == start || p >= s.size() || s[p] != '@') return 0;
  out += "//***@";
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
    changed |= scan<bearer_at>(text);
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

std::string redact_through_escapes(std::string_view message) {
  std::string line = redact(message);
  if (line.find('%') == std::string::npos) return line;
  std::string decoded = line;
  for (int pass = 0; pass < ESCAPE_PASSES; ++pass) {
    std::string next = text::percent_decode(decoded);
    if (next == decoded) break;
    decoded = std::move(next);
  }
  if (decoded == line || !redact_in_place(decoded)) return line;
  return text::escape_controls(decoded, false);
}

}  // namespace core::logsafe
