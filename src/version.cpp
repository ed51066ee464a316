/*
 * Finds the version line of a project text by a hand-written scan, and reads, rewrites or
 * increments the version. Reading and writing share one path: read_text loads and normalises the
 * file, checked insists on a single match, and the match's offsets tell write which span to
 * replace. bump_patch works on a version text alone and touches no file.
 */
#include "version.h"

#include <sys/stat.h>

#include "core/errors.h"
#include "core/fsutil.h"
#include "core/text.h"

namespace version {
namespace {

struct Match {
  size_t begin;  // at the "v" of version
  size_t end;    // one past the closing quote
  std::string value;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One match starting exactly at `pos`, if the text there has the version line's shape.
std::optional<Match> match_at(const std::string& text, size_t pos) {
  static const std::string word = "version";
  if (text.compare(pos, word.size(), word) != 0) return std::nullopt;
  size_t p = pos + word.size();
  while (p < text.size() && is_space(text[p])) ++p;
  // Refuses longer keys too: in "versions = " the next character is "s", not "=".
  if (p >= text.size() || text[p] != '=') return std::nullopt;
  ++p;
  while (p < text.size() && is_space(text[p])) ++p;
  if (p >= text.size() || text[p] != '"') return std::nullopt;
  // The value ends at the next quote, whatever lies between: a backslash escapes nothing, and an
  // empty value still matches.
  size_t close = text.find('"', p + 1);
  if (close == std::string::npos) return std::nullopt;
  return Match{pos, close + 1, text.substr(p + 1, close - p - 1)};
}

std::vector<Match> find_all(const std::string& text) {
  std::vector<Match> found;
  size_t pos = 0;
  // pos equals the size for an empty text or after a final newline; compare and find both accept
  // that.
  while (pos <= text.size()) {
    if (pos == 0 || text[pos - 1] == '\n') {
      if (auto m = match_at(text, pos)) {
        found.push_back(*m);
        // The end lies past pos, so the scan advances; it is mid-line, so the rest of that line is
        // skipped.
        pos = m->end;
        continue;
      }
    }
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return found;
}

// Callers take front() untested, relying on this throw for an empty result.
std::vector<Match> checked(const std::string& text) {
  auto found = find_all(text);
  if (found.size() != 1)
    throw core::ValueError("expected exactly one top-level version = \"...\" line in project.toml, found " +
                           std::to_string(found.size()));
  return found;
}

std::string read_text(const std::optional<std::string>& path) {
  const std::string bytes = core::fsutil::read_file(path.value_or(default_path()));
  core::text::check_utf8(bytes, "project file");
  return core::text::universal_newlines(bytes);
}

}  // namespace

std::string default_path() { return "project.toml"; }

std::vector<std::string> matches(const std::string& text) {
  std::vector<std::string> values;
  for (auto& m : checked(text)) values.push_back(m.value);
  return values;
}

std::string read(const std::optional<std::string>& path) { return matches(read_text(path)).front(); }

void write(const std::string& v, const std::optional<std::string>& path) {
  const std::string target = path.value_or(default_path());
  std::string text = read_text(path);
  const Match m = checked(text).front();
  // Only the matched span changes, so a remark after the closing quote stays.
  text.replace(m.begin, m.end - m.begin, "version = \"" + v + "\"");
  struct stat st {};
  // The replacement keeps the old file's permission bits, or gets 0644 when stat fails.
  mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  core::fsutil::write_file_atomic(target, text, mode);
}

std::string bump_patch(const std::string& v) {
  const size_t dot = v.rfind('.');
  if (dot == std::string::npos) throw core::ValueError("invalid version " + core::text::quoted(v) + ": no dot");
  const std::string last = v.substr(dot + 1);
  // The last part as a decimal integer: optional blanks and sign, digits with single underscores
  // between them (1_0 is ten), as version texts written by hand may carry.
  std::string_view s = core::text::strip(last);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string digits;
  // Refusing an underscore at the end also keeps s[i + 1] below within range.
  bool ok = !s.empty() && s.front() != '_' && s.back() != '_';
  for (size_t i = 0; ok && i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9')
      digits += s[i];
    else if (s[i] != '_' || s[i + 1] == '_')
      ok = false;
  }
  if (!ok || digits.empty())
    throw core::ValueError("invalid version " + core::text::quoted(v) + ": last part " + core::text::quoted(last) +
                           " is not a decimal integer");
  // Add one in decimal without a width limit.
  std::string n = digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1));
  // n has no leading zeros here, so the borrow loop stops at a nonzero digit: "-10" goes through
  // "09" to "-9", and "-1" gives "0" without a sign.
  if (negative && n != "0") {
    // -k + 1 = -(k - 1)
    int i = static_cast<int>(n.size()) - 1;
    while (n[i] == '0') n[i--] = '9';
    n[i] -= 1;
    if (n.size() > 1 && n[0] == '0') n.erase(0, 1);
    if (n != "0") n = "-" + n;
  } else {
    // Carries over nines: "19" becomes "20", while "99" becomes "00" with i at -1 and gains a
    // leading 1.
    int i = static_cast<int>(n.size()) - 1;
    while (i >= 0 && n[i] == '9') n[i--] = '0';
    if (i < 0)
      n.insert(n.begin(), '1');
    else
      n[i] += 1;
    if (negative) n = "1";  // -0 + 1
  }
  // Only the last part is normalised: "1.04.007" gives "1.04.8".
  return v.substr(0, dot) + "." + n;
}

}  // namespace version
