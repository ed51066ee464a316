#include "platform/toolkit/bridge_limits.h"

#include <optional>

namespace platform::toolkit {
namespace {

// The code unit of the escape "\uXXXX" at `at`, if one stands there.
std::optional<unsigned> unit_escape_at(const std::string& text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    else
      return std::nullopt;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool is_high(unsigned unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites every escape of a lone surrogate in `text`, a JSON text, to \ufffd in place; the text
// keeps its length, escaped pairs stay as they are, and an escaped backslash followed by "u" is no
// escape.
void replace_lone_surrogates(std::string& text) {
  // Backslashes stand only inside strings, so every escape is found by walking them in pairs.
  for (std::size_t i = text.find('\\'); i != std::string::npos; i = text.find('\\', i)) {
    const std::optional<unsigned> unit = unit_escape_at(text, i);
    if (!unit) {
      i += 2;  // "\\", "\"", "\n" and the rest: the next character is taken, whatever it is
      continue;
    }
    if (is_high(*unit)) {
      const std::optional<unsigned> next = unit_escape_at(text, i + 6);
      if (next && is_low(*next)) {
        i += 12;  // a pair: one character beyond the Basic Multilingual Plane
        continue;
      }
    }
    if (is_high(*unit) || is_low(*unit)) text.replace(i, 6, "\\ufffd");
    i += 6;
  }
}

}  // namespace

nlohmann::ordered_json read_arguments(std::string text) {
  // Depth first: copying or writing a value recurses once per level, so a value nested
  // thousands deep would end the program before any other check could refuse it.
  if (nested_deeper_than(text, MAX_ARGS_DEPTH))
    throw ArgumentsRefused("arguments nested too deeply (more than " + std::to_string(MAX_ARGS_DEPTH) + " levels)");
  // A string the page cut inside a pair would otherwise fail the whole call.
  replace_lone_surrogates(text);
  nlohmann::ordered_json args = nlohmann::ordered_json::parse(text, nullptr, false);
  if (args.is_discarded() || !args.is_array()) throw ArgumentsRefused("malformed arguments");
  return args;
}

}  // namespace platform::toolkit
