#include "core/logsafe.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "core/base64.h"
#include "core/text.h"

namespace core::logsafe {
namespace {

// Escapes hidden inside escapes are looked through this many times.
constexpr int ESCAPE_PASSES = 16;

constexpr size_t NONE = std::string_view::npos;

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Byte classes, so that most places of a text are passed over with a look-up or two: the
// start-up scrub runs the pass over the whole log.
enum : std::uint16_t {
  WORD = 1,          // ASCII letter, digit or underscore
  KEY_START = 2,     // an ASCII letter or underscore (a key, a name ending in Token or Secret,
                     // Bearer, Basic), or the first byte of a letter outside ASCII that folds to one
  USER = 4,          // may stand in a user name: letters, digits, . _ ~ % + -
  B64 = 8,           // base64url: letters, digits, - _
  SPACE = 16,        // ASCII white space, the end of every bare value
  AFTER_CLOSE = 32,  // may follow a quote that closes a text: white space, a backslash and
                     // , ; ) ] } : > < & # ' "
  GIVEN_BACK = 64,   // , ; ) ] } at the end of a bare value belong to the text around it
  TOKEN_END = 128,   // white space, quotes, < and >: no URL goes on past them
  STARTS = 256,      // may begin a form: KEY_START, USER, quotes, \ < - /
};

using KeySet = std::uint64_t;
static_assert(std::size(KEYS) < 64, "one bit per key");
constexpr KeySet ALL_KEYS = (KeySet{1} << std::size(KEYS)) - 1;

struct Tables {
  std::array<std::uint16_t, 256> cls{};
  std::array<KeySet, 128> keys{};    // by lower-case first letter
  std::array<KeySet, 128> second{};  // by lower-case second letter
};

constexpr Tables make_tables() {
  Tables t;
  for (int c = 0; c < 256; ++c) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    std::uint16_t k = 0;
    if (alnum || c == '_') k |= WORD | USER | B64;
    if (c == '-') k |= USER | B64;
    if (c == '.' || c == '~' || c == '%' || c == '+') k |= USER;
    // The dotted and dotless I (C4 B0, C4 B1), the long s (C5 BF) and the Kelvin sign (E2 84 AA)
    // are the letters outside ASCII that fold to an ASCII letter.
    if (c == 0xC4 || c == 0xC5 || c == 0xE2) k |= KEY_START;
    if ((alnum && c > '9') || c == '_') k |= KEY_START;
    if (c == '\'' || c == '"' || c == '\\' || c == '<' || c == '-' || c == '/') k |= STARTS;
    t.cls[c] = k;
  }
  for (char c : std::string_view(" \t\n\v\f\r"))
    t.cls[static_cast<unsigned char>(c)] |= SPACE | AFTER_CLOSE | TOKEN_END;
  for (char c : std::string_view(",;)]}:><&#'\"\\")) t.cls[static_cast<unsigned char>(c)] |= AFTER_CLOSE;
  for (char c : std::string_view(",;)]}")) t.cls[static_cast<unsigned char>(c)] |= GIVEN_BACK;
  for (char c : std::string_view("'\"<>")) t.cls[static_cast<unsigned char>(c)] |= TOKEN_END;
  for (size_t k = 0; k < std::size(KEYS); ++k) {
    const char first = ascii_lower(KEYS[k].name[0]);
    t.keys[static_cast<unsigned char>(first)] |= KeySet{1} << k;
    t.second[static_cast<unsigned char>(ascii_lower(KEYS[k].name[1]))] |= KeySet{1} << k;
  }
  for (auto& k : t.cls)
    if (k & (KEY_START | USER)) k |= STARTS;
  return t;
}

constexpr Tables TABLES = make_tables();

std::uint16_t cls(char c) { return TABLES.cls[static_cast<unsigned char>(c)]; }

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Where the user and password of a URL end at the latest: where the URL does, or at / \ ? #.
bool ends_user_part(char c) { return (cls(c) & TOKEN_END) || c == '/' || c == '\\' || c == '?' || c == '#'; }

bool is_alnum(char c) { return (cls(c) & WORD) && c != '_'; }

// A blank within a line outside ASCII: a no-break, em, ideographic or other Unicode space, but no
// line break (NEL, U+2028, U+2029).
bool is_wide_blank(char32_t cp) {
  return cp >= 0x80 && text::is_space_char(cp) && cp != 0x85 && cp != 0x2028 && cp != 0x2029;
}

// True when `token` reads as the base64 of a user and password, as a Basic credential carries
// them (padding may be left off): text without control characters, all ASCII or holding the ":"
// between user and password. A word after "Basic" in a sentence seldom decodes to either.
bool reads_as_credentials(std::string_view token) {
  std::string padded(token);
  if (padded.find('=') == std::string::npos) padded.append((4 - padded.size() % 4) % 4, '=');
  const std::optional<std::string> bytes = base64::decode(padded);
  if (!bytes || bytes->empty()) return false;
  bool ascii = true, colon = false;
  for (const char c : *bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
    ascii = ascii && byte < 0x80;
    colon = colon || byte == ':';
  }
  return ascii || colon;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c) { return c <= '9' ? c - '0' : ascii_lower(c) - 'a' + 10; }

// The keys that may begin with the byte `c`: those whose first letter it is in either case, or all
// of them for the first byte of a letter outside ASCII that folds to an ASCII one.
KeySet keys_starting(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x80) return TABLES.keys[static_cast<unsigned char>(ascii_lower(c))];
  return (cls(c) & KEY_START) ? ALL_KEYS : 0;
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

// The secret of a match, s[begin, end), becomes "***"; what stands from the match's start to
// begin, and from end to after, stays.
struct Span {
  size_t begin = 0, end = 0, after = 0;
  explicit operator bool() const { return after != 0; }
};

// How "=" was written between key and value; an escaped one may end its value with escapes too.
enum class Enc { plain, percent, unicode };

struct Separator {
  size_t value = 0;  // where the value starts
  Enc enc = Enc::plain;
  bool tight = false;  // "=" with nothing on either side: a quote after it may close the text
  bool colon = false;  // ":", after which a header's value is the rest of its line
};

// What ends a bare value besides white space and a closing quote.
enum : unsigned { STOP_AMP = 1, STOP_HASH = 2, STOP_PUNCT = 4 };
constexpr unsigned KEY_VALUE = STOP_AMP | STOP_HASH, TOKEN = STOP_AMP, JSON = STOP_PUNCT, ARGUMENT = 0;

// The searches that a hostile text could make run again and again over the same stretch (a quote
// that never closes, a "//user:" whose "@" never comes): each remembers its last answer, so that
// in one pass every search costs, in all, one walk over the text.
enum Search : int {
  AT_AUTH,
  STOP_AUTH,
  AT_PLAIN,
  STOP_PLAIN,
  TAG_END,
  LINE_END,
  CLOSE_QUOTE,
  SEARCHES = CLOSE_QUOTE + 8
};

class Redactor {
 public:
  explicit Redactor(std::string_view s) : s_(s), n_(s.size()) {}

  // The masked text, or nullopt when nothing changed.
  std::optional<std::string> run() {
    for (size_t i = 0; i < n_;) {
      const size_t end = may_start(i) ? match_at(i) : 0;
      if (!end) {
        ++i;
        continue;
      }
      take(i, end);
      i = end;
    }
    if (!changed_) return std::nullopt;
    out_.append(s_.substr(copied_));
    return std::move(out_);
  }

 private:
  // Most places start nothing: white space and most punctuation, and a letter or digit inside a
  // word, unless an escape stands right before it ("%3Fauth").
  bool may_start(size_t i) const {
    const std::uint16_t k = cls(s_[i]);
    if (!(k & STARTS)) return false;
    if (!(k & WORD) || i == 0 || !(cls(s_[i - 1]) & WORD)) return true;
    return (k & KEY_START) && escape_before(i);
  }

  // The first form that fits at s[i]; where its match ends, with rep_ holding its replacement, or 0.
  size_t match_at(size_t i) {
    const char c = s_[i];
    const std::uint16_t k = cls(c);
    if (is_quote(c) || c == '\\')
      if (size_t end = quoted_key_at(i)) return end;
    if (c == '<')
      if (size_t end = tag_at(i)) return end;
    if (c == '-')
      if (size_t end = option_at(i)) return end;
    if (c == '/' || c == '\\')
      if (size_t end = authority_at(i)) return end;
    if (!(k & (KEY_START | USER))) return 0;
    const std::uint16_t before = i ? cls(s_[i - 1]) : 0;
    if (k & KEY_START) {
      if (key_boundary(i, before)) {
        if (ascii_lower(c) == 'b')
          if (size_t end = credential_at(i)) return end;
        if (size_t end = key_value_at(i)) return end;
      }
    }
    if (c == 'e' && !(before & B64))
      if (size_t end = jwt_at(i)) return end;
    if ((k & USER) && !(before & USER))
      if (size_t end = userinfo_at(i)) return end;
    return 0;
  }

  // Appends the replacement of s[i, end), unless it is what stands there (masked before).
  void take(size_t i, size_t end) {
    if (s_.compare(i, end - i, rep_) == 0) return;
    if (!changed_) out_.reserve(n_ + n_ / 8 + 64);  // masks may lengthen the text a little
    changed_ = true;
    out_.append(s_.substr(copied_, i - copied_));
    out_ += rep_;
    copied_ = end;
  }

  size_t emit(size_t i, Span span) {
    rep_.assign(s_.substr(i, span.begin - i));
    rep_ += "***";
    rep_.append(s_.substr(span.end, span.after - span.end));
    return span.after;
  }

  // --- Places and characters ---

  // The keys that may be written at s[pos]: by its first byte, and by its second where both are
  // ASCII (most tries end there, without a comparison).
  KeySet keys_at(size_t pos) const {
    const KeySet set = keys_starting(s_[pos]);
    if (!set || pos + 1 >= n_) return 0;
    const auto first = static_cast<unsigned char>(s_[pos]), second = static_cast<unsigned char>(s_[pos + 1]);
    if (first >= 0x80 || second >= 0x80) return set;
    return set & TABLES.second[static_cast<unsigned char>(ascii_lower(static_cast<char>(second)))];
  }

  // A key starts here only when no letter, number or underscore of any script stands before it,
  // or a percent or \u escape does.
  bool key_boundary(size_t i, std::uint16_t before) const {
    if (i == 0) return true;
    if (static_cast<unsigned char>(s_[i - 1]) >= 0x80) {
      const auto cp = code_point_before(s_, i);
      return !cp || !text::is_word_char(*cp);  // a stray byte is no letter
    }
    if (!(before & WORD)) return true;
    return escape_before(i);
  }

  bool escape_before(size_t i) const {
    if (i >= 3 && s_[i - 3] == '%' && is_hex(s_[i - 2]) && is_hex(s_[i - 1])) return true;
    return i >= 6 && s_[i - 6] == '\\' && s_[i - 5] == 'u' && is_hex(s_[i - 4]) && is_hex(s_[i - 3]) &&
           is_hex(s_[i - 2]) && is_hex(s_[i - 1]);
  }

  // True when the quote at s[q] ends the text it stands in: nothing, white space or punctuation
  // follows it. One followed by a letter or a dash is inside a value ("it's").
  bool closes(size_t q) const { return q + 1 >= n_ || (cls(s_[q + 1]) & AFTER_CLOSE); }

  size_t backslashes_before(size_t p) const {
    size_t r = 0;
    while (r < p && s_[p - 1 - r] == '\\') ++r;
    return r;
  }

  size_t backslash_run_end(size_t p) const {
    while (p < n_ && s_[p] == '\\') ++p;
    return p;
  }

  // A quote at s[p], bare or escaped for one or more levels of quoting (\" in a JSON string, \\\"
  // in one inside that): its length, or 0.
  size_t quote_token(size_t p) const {
    const size_t r = backslash_run_end(p);
    if (r >= n_ || !is_quote(s_[r])) return 0;
    const size_t b = r - p;
    return b == 0 || b == 1 || b == 3 || b == 7 ? b + 1 : 0;
  }

  // Where the blank at s[p] ends: a blank or tab, or a blank outside ASCII; p when none is there.
  size_t blank_end(size_t p) const {
    if (s_[p] == ' ' || s_[p] == '\t') return p + 1;
    if (static_cast<unsigned char>(s_[p]) < 0x80) return p;
    size_t q = p;
    const auto cp = text::next_code_point(s_, q);
    return cp && is_wide_blank(*cp) ? q : p;
  }

  size_t skip_blanks(size_t p) const {
    for (size_t q; p < n_ && (q = blank_end(p)) != p;) p = q;
    return p;
  }

  // Blanks, line breaks and their escapes (\n, \r, \t at any level of quoting): what may stand
  // around the ":" of a JSON member.
  size_t skip_gap(size_t p) const {
    while (p < n_) {
      if (cls(s_[p]) & SPACE) {
        ++p;
        continue;
      }
      if (const size_t q = blank_end(p); q != p) {
        p = q;
        continue;
      }
      if (s_[p] != '\\') break;
      const size_t r = backslash_run_end(p);
      if (r >= n_ || (s_[r] != 'n' && s_[r] != 'r' && s_[r] != 't')) break;
      p = r + 1;
    }
    return p;
  }

  // An escaped "&", "#", quote or white space ends a value whose "=" was escaped the same way.
  bool escaped_end_at(size_t p, Enc enc) const {
    int code = -1;
    if (enc == Enc::percent && s_[p] == '%' && p + 2 < n_ && is_hex(s_[p + 1]) && is_hex(s_[p + 2]))
      code = hex_value(s_[p + 1]) * 16 + hex_value(s_[p + 2]);
    if (enc == Enc::unicode && s_.compare(p, 4, "\\u00") == 0 && p + 5 < n_ && is_hex(s_[p + 4]) && is_hex(s_[p + 5]))
      code = hex_value(s_[p + 4]) * 16 + hex_value(s_[p + 5]);
    return code >= 0 &&
           (code == '&' || code == '#' || code == '\'' || code == '"' || (cls(static_cast<char>(code)) & SPACE));
  }

  // Where a bare value that starts at s[v] ends: white space, a quote that closes the text around
  // it (before the backslashes that escape it), the `stops`, an escaped end for an escaped "=".
  size_t bare_end(size_t v, unsigned stops, Enc enc) const {
    size_t p = v;
    while (p < n_) {
      const char c = s_[p];
      if (cls(c) & SPACE) break;
      if (((stops & STOP_AMP) && c == '&') || ((stops & STOP_HASH) && c == '#')) break;
      if ((stops & STOP_PUNCT) && (c == ',' || c == '}' || c == ']' || c == ')')) break;
      if (enc != Enc::plain && escaped_end_at(p, enc)) break;
      if (c == '\\') {
        const size_t r = backslash_run_end(p);
        if (r < n_ && is_quote(s_[r]) && closes(r)) break;
        p = r;
        continue;
      }
      if (is_quote(c) && closes(p)) break;
      ++p;
    }
    return p;
  }

  // A bare value's trailing , ; belong to the text around it ("Sessionid=x; Path=/"), and so do
  // its trailing ) ] } that close more than it opens ("{user=bo, password=x}", but "$(id)").
  size_t give_back(size_t v, size_t end) const {
    long excess[3] = {0, 0, 0};  // closing brackets beyond the opening ones: ) ] }
    for (size_t p = v; p < end; ++p) {
      if (const int k = bracket(s_[p])) excess[std::abs(k) - 1] += k > 0 ? 1 : -1;
    }
    size_t e = end;
    for (; e > v && (cls(s_[e - 1]) & GIVEN_BACK); --e) {
      const int k = bracket(s_[e - 1]);
      if (k == 0) continue;  // , or ;
      if (excess[k - 1] <= 0) break;
      --excess[k - 1];
    }
    return e > v ? e : end;
  }

  // 1, 2, 3 for ) ] }, their negatives for ( [ {, else 0.
  static int bracket(char c) {
    constexpr std::string_view closing = ")]}", opening = "([{";
    if (const size_t k = closing.find(c); k != NONE) return static_cast<int>(k) + 1;
    if (const size_t k = opening.find(c); k != NONE) return -static_cast<int>(k) - 1;
    return 0;
  }

  Span bare_value(size_t v, unsigned stops, Enc enc = Enc::plain) const {
    const size_t end = give_back(v, bare_end(v, stops, enc));
    if (end == v) return {};
    return {v, end, end};
  }

  // --- The remembered searches ---

  // The first place in [p, stop) where `search` hits, or stop. One tight loop per search.
  size_t scan(int search, size_t p, size_t stop) const {
    const auto until = [&](auto hits) {
      while (p < stop && !hits(s_[p], p)) ++p;
      return p;
    };
    switch (search) {
      case AT_AUTH:
      case AT_PLAIN: {
        const void* at = std::memchr(s_.data() + p, '@', stop - p);
        return at ? static_cast<size_t>(static_cast<const char*>(at) - s_.data()) : stop;
      }
      case STOP_AUTH:
        return until([](char c, size_t) { return (cls(c) & TOKEN_END) || c == '?' || c == '#'; });
      case STOP_PLAIN:
        return until([](char c, size_t) { return ends_user_part(c); });
      case TAG_END:
        return until([](char c, size_t) { return c == '<' || c == '\n'; });
      case LINE_END:
        return until([this](char c, size_t q) {
          return c == '\n' || (c == '\\' && q + 1 < n_ && (s_[q + 1] == 'n' || s_[q + 1] == 'r'));
        });
      default: {
        // The closing quote of a value quoted for level b (0, 1, 3 or 7 backslashes before it):
        // one whose backslashes, less b, escape only each other; or the line's end.
        const int level = (search - CLOSE_QUOTE) % 4;
        const char quote = search - CLOSE_QUOTE < 4 ? '\'' : '"';
        const size_t b = (size_t{1} << level) - 1;
        return until([&](char c, size_t q) {
          return c == '\n' || (c == quote && closes(q) && backslashes_before(q) % (2 * (b + 1)) == b);
        });
      }
    }
  }

  // The first place at or after p where `search` hits, or the text's end. Past answers stand:
  // nothing hits between the place a search began and the hit it found.
  size_t next(int search, size_t p) {
    Memo& m = memo_[search];
    if (m.from != NONE && m.from <= p && p <= m.at) return m.at;
    const bool before_known = m.from != NONE && p < m.from;
    size_t q = scan(search, p, before_known ? m.from : n_);
    if (before_known && q == m.from) q = m.at;
    m = {p, q};
    return q;
  }

  static int close_search(char quote, size_t b) {
    const int level = b == 0 ? 0 : b == 1 ? 1 : b == 3 ? 2 : 3;
    return CLOSE_QUOTE + (quote == '"' ? 4 : 0) + level;
  }

  // --- Values ---

  // A value opened by the quote token of length `token` at s[v]: what stands between it and its
  // closing quote on the same line; with no closing quote, the rest of the line (a password
  // "a b c" whose quote was cut off holds blanks).
  Span quoted_value(size_t v, size_t token) {
    const size_t b = token - 1;
    const size_t start = v + token;
    const size_t close = next(close_search(s_[start - 1], b), start);
    if (close < n_ && s_[close] != '\n') {
      if (close - b == start) return {};  // empty
      return {start, close - b, close + 1};
    }
    const size_t end = next(LINE_END, start);
    if (end == start) return {};
    return {start, end, end};
  }

  // The token after the authentication scheme `scheme` (any letter case) and blanks at s[v].
  Span scheme_token(size_t v, std::string_view scheme) const {
    const size_t len = match_one(s_, v, scheme);
    if (!len) return {};
    const size_t t = skip_blanks(v + len);
    if (t == v + len) return {};
    return bare_value(t, TOKEN);
  }

  // "Bearer <token>" or "Basic <credentials>" as a value: the scheme's name goes with its token.
  Span scheme_value(size_t v) const {
    for (std::string_view scheme : {"Bearer", "Basic"})
      if (const Span token = scheme_token(v, scheme)) return {v, token.end, token.end};
    return {};
  }

  // True when s[v] opens a JSON object or list: a bracket, then a quote or another bracket.
  bool opens_structure(size_t v) const {
    if (s_[v] != '{' && s_[v] != '[') return false;
    const size_t p = skip_gap(v + 1);
    return p < n_ && (quote_token(p) || s_[p] == '{' || s_[p] == '[' || s_[p] == '}' || s_[p] == ']');
  }

  // The value after an unquoted key's separator; a JSON object or list is no value of its own
  // (its members are looked at one by one).
  Span value_after(const Separator& sep) {
    const size_t v = sep.value;
    if (v >= n_ || opens_structure(v)) return {};
    if (const size_t token = quote_token(v)) {
      if (sep.tight && closes(v + token - 1)) return {};  // 'a?auth=' ends its quoted text
      return quoted_value(v, token);
    }
    if (const Span scheme = scheme_value(v)) return scheme;
    return bare_value(v, KEY_VALUE, sep.enc);
  }

  // A header's value: quoted, or the rest of its line.
  Span header_value(size_t v) {
    if (v >= n_) return {};
    if (const size_t token = quote_token(v)) return quoted_value(v, token);
    const size_t end = next(LINE_END, v);
    if (end == v) return {};
    return {v, end, end};
  }

  // A JSON member's value: quoted, or a bare one such as a number; not null, true, false, an
  // object or a list.
  Span member_value(size_t v) {
    if (v >= n_ || s_[v] == '{' || s_[v] == '[') return {};
    if (const size_t token = quote_token(v)) return quoted_value(v, token);
    const Span span = bare_value(v, JSON);
    if (!span) return {};
    const std::string_view word = s_.substr(v, span.end - v);
    if (word == "null" || word == "true" || word == "false") return {};
    return span;
  }

  // What stands between an unquoted key that ends at s[p] and its value.
  std::optional<Separator> separator(size_t p) const {
    if (p >= n_) return std::nullopt;
    if (s_.compare(p, 3, "%3D") == 0 || s_.compare(p, 3, "%3d") == 0) return Separator{p + 3, Enc::percent, true};
    if (s_.compare(p, 6, "\\u003d") == 0 || s_.compare(p, 6, "\\u003D") == 0)
      return Separator{p + 6, Enc::unicode, true};
    const size_t q = skip_blanks(p);
    if (q >= n_) return std::nullopt;
    if (s_[q] == '=') {
      const size_t after = q + 1 < n_ && s_[q + 1] == '>' ? q + 2 : q + 1;
      const size_t v = skip_blanks(after);
      return Separator{v, Enc::plain, q == p && after == q + 1 && v == after};
    }
    if (s_[q] == ':' && (q + 1 >= n_ || s_[q + 1] != ':'))
      return Separator{skip_blanks(q + 1), Enc::plain, false, true};
    return std::nullopt;
  }

  // --- Names ---

  // Length of the name at s[k] that ends in one of NAME_ENDINGS, or 0: its letters as written, a
  // letter or digit before the ending unless the name begins with it (in either case then).
  size_t camel_name(size_t k) const {
    size_t e = k;
    while (e < n_ && (cls(s_[e]) & WORD)) ++e;
    if (e == k || (s_[e - 1] != 'n' && s_[e - 1] != 't' && s_[e - 1] != 'y')) return 0;  // most names
    for (std::string_view ending : NAME_ENDINGS) {
      if (e - k < ending.size()) continue;
      const size_t w = e - ending.size();
      if (s_.compare(w + 1, ending.size() - 1, ending.substr(1)) != 0) continue;
      if (w == k ? ascii_lower(s_[w]) == ascii_lower(ending[0]) : s_[w] == ending[0] && is_alnum(s_[w - 1]))
        return e - k;
    }
    return 0;
  }

  // Tries each secret name written at s[k]: `form(length, key)` answers where its match ends, or 0
  // to try the next. A name of KEYS comes before a name that ends in Token or Secret.
  template <class Form>
  size_t each_name(size_t k, Form&& form) {
    for (KeySet set = keys_at(k); set; set &= set - 1) {
      const SecretKey& key = KEYS[std::countr_zero(set)];
      if (const size_t len = match_one(s_, k, key.name))
        if (const size_t end = form(len, key)) return end;
    }
    if (const size_t len = camel_name(k)) return form(len, CAMEL_KEY);
    return 0;
  }

  static constexpr SecretKey CAMEL_KEY{};

  // --- The forms ---

  // key=value, key: value, key => value and their kin; "Key: ..." of a header.
  size_t key_value_at(size_t i) {
    return each_name(i, [&](size_t len, const SecretKey& key) -> size_t {
      const auto sep = separator(i + len);
      if (!sep) return 0;
      const Span span = key.header && sep->colon ? header_value(sep->value) : value_after(*sep);
      return span ? emit(i, span) : 0;
    });
  }

  // "key": value, 'key' => value, \"key\":\"value\": the key in the same quotes on both sides.
  size_t quoted_key_at(size_t i) {
    if (i > 0 && s_[i - 1] == '\\') return 0;  // inside a run of backslashes
    const size_t token = quote_token(i);
    const size_t k = i + token;
    if (!token || k >= n_) return 0;
    const std::string_view quote = s_.substr(i, token);
    return each_name(k, [&](size_t len, const SecretKey&) -> size_t {
      if (s_.compare(k + len, token, quote) != 0) return 0;
      const size_t p = skip_gap(k + len + token);
      if (p >= n_ || (s_[p] != ':' && s_[p] != '=')) return 0;
      const size_t sign = s_[p] == '=' && p + 1 < n_ && s_[p + 1] == '>' ? 2 : 1;
      const Span span = member_value(skip_gap(p + sign));
      return span ? emit(i, span) : 0;
    });
  }

  // <key>value<...
  size_t tag_at(size_t i) {
    const size_t k = i + 1;
    if (k >= n_) return 0;
    return each_name(k, [&](size_t len, const SecretKey& key) -> size_t {
      const size_t v = k + len + 1;
      if (!key.tag || v > n_ || s_[v - 1] != '>') return 0;
      const size_t end = next(TAG_END, v);
      if (end < n_ && s_[end] == '<') return end == v ? 0 : emit(i, {v, end, end});
      const Span span = bare_value(v, KEY_VALUE);
      return span ? emit(i, span) : 0;
    });
  }

  // "--key value" on a command line, or "'--key', 'value'" as the start line lists it.
  size_t option_at(size_t i) {
    const size_t k = i + 2;
    if (k >= n_ || s_[i + 1] != '-' || (i > 0 && (s_[i - 1] == '-' || (cls(s_[i - 1]) & WORD)))) return 0;
    return each_name(k, [&](size_t len, const SecretKey&) -> size_t {
      const size_t p = k + len;
      const size_t token = p < n_ ? quote_token(p) : 0;
      Span span;
      if (token && closes(p + token - 1)) {
        const size_t comma = p + token;
        if (comma >= n_ || s_[comma] != ',') return 0;
        const size_t v = skip_blanks(comma + 1);
        const size_t opening = v < n_ ? quote_token(v) : 0;
        if (!opening) return 0;
        span = quoted_value(v, opening);
      } else {
        if (p >= n_ || (s_[p] != ' ' && s_[p] != '\t')) return 0;
        const size_t v = skip_blanks(p);
        if (v >= n_ || s_[v] == '-') return 0;
        span = bare_value(v, ARGUMENT);
      }
      return span ? emit(i, span) : 0;
    });
  }

  // "Bearer <token>" wherever it stands; "Basic <credentials>" wherever they read as credentials.
  size_t credential_at(size_t i) {
    if (const Span token = scheme_token(i, "Bearer")) return emit(i, token);
    const Span token = scheme_token(i, "Basic");
    if (!token || !reads_as_credentials(s_.substr(token.begin, token.end - token.begin))) return 0;
    return emit(i, token);
  }

  // Three base64url parts after "eyJ" and ".eyJ" (a JSON object's "{" encoded): a JWT.
  size_t jwt_at(size_t i) {
    if (s_.compare(i, 3, "eyJ") != 0) return 0;
    size_t p = i + 3;
    while (p < n_ && (cls(s_[p]) & B64)) ++p;
    if (p >= n_ || s_[p] != '.' || s_.compare(p + 1, 3, "eyJ") != 0) return 0;
    p += 4;
    while (p < n_ && (cls(s_[p]) & B64)) ++p;
    if (p >= n_ || s_[p] != '.') return 0;
    while (p < n_ && ((cls(s_[p]) & B64) || s_[p] == '.')) ++p;
    return emit(i, {i, p, p});
  }

  // The last "@" of a run of them in one URL part: the password "p@ss" of "alice:p@ss@host".
  size_t last_at(size_t at) const {
    for (size_t p = at + 1; p < n_; ++p) {
      const char c = s_[p];
      if (c == '@')
        at = p;
      else if (ends_user_part(c))
        break;
    }
    return at;
  }

  static bool all_digits(std::string_view t) { return !t.empty() && t.find_first_not_of("0123456789") == NONE; }

  // "//user:password@" or "\\user:password@" after a scheme or without one; the user alone too
  // ("//token@host"). A password may hold "/" ("alice:p/ss@host") unless it reads as a port.
  size_t authority_at(size_t i) {
    if (i + 2 >= n_ || s_[i + 1] != s_[i] || (i > 0 && s_[i - 1] == s_[i])) return 0;
    const size_t a = i + 2;
    size_t p = a, at = NONE, colon = NONE;
    for (; p < n_; ++p) {
      const char c = s_[p];
      if (ends_user_part(c)) break;
      if (c == '@') at = p;
      if (c == ':' && colon == NONE) colon = p;
    }
    if (at != NONE) return at == a ? 0 : emit(i, {a, at, at + 1});
    if (colon == NONE || p >= n_ || (s_[p] != '/' && s_[p] != '\\') || colon + 1 == p ||
        all_digits(s_.substr(colon + 1, p - colon - 1)))
      return 0;
    const size_t first = next(AT_AUTH, p);
    if (first >= next(STOP_AUTH, p)) return 0;
    const size_t end = last_at(first);
    return emit(i, {a, end, end + 1});
  }

  // "user:password@host" without a scheme.
  size_t userinfo_at(size_t i) {
    size_t c = i;
    while (c < n_ && (cls(s_[c]) & USER)) ++c;
    const size_t pw = c + 1;
    if (c == i || pw >= n_ || s_[c] != ':' || s_[pw] == '/' || s_[pw] == '\\') return 0;
    if (c - i == 6 && match_one(s_, i, "mailto")) return 0;  // an address, not a user
    const size_t first = next(AT_PLAIN, pw);
    if (first == pw || first >= next(STOP_PLAIN, pw)) return 0;
    const size_t end = last_at(first);
    return emit(i, {i, end, end + 1});
  }

  struct Memo {
    size_t from = NONE, at = 0;
  };

  const std::string_view s_;
  const size_t n_;
  std::array<Memo, SEARCHES> memo_{};
  std::string out_, rep_;
  size_t copied_ = 0;
  bool changed_ = false;
};

}  // namespace

bool redact_in_place(std::string& text) {
  try {
    auto masked = Redactor(text).run();
    if (!masked) return false;
    text = std::move(*masked);
    return true;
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
