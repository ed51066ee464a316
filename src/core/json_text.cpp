/*
 * Writes a JSON tree as ASCII text, tests whether a text already has exactly that form, and parses
 * text under a nesting bound. One Writer template walks either the library's tree or simdjson's
 * and sends each piece to a sink: StringSink appends it, CompareSink checks it against the
 * expected text. The check therefore applies the same layout, escape and number rules as the
 * writing, and a change to Writer changes both. Parsing counts brackets over the raw text first,
 * so that too deep a text is refused before any tree exists.
 */
#include "core/json_text.h"

#include <cmath>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <simdjson.h>

#include "core/errors.h"
#include "core/numfmt.h"
#include "core/text.h"

namespace core::json_text {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they exceed
// 0x7E), so the run loop in string() stops at them.
bool plain_ascii(char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Where the text goes: appended to a string, or compared with a text that should equal it.
struct StringSink {
  std::string& out;
  void put(std::string_view s) { out.append(s); }
  void put(char c) { out += c; }
  void blanks(size_t n) { out.append(n, ' '); }
  bool ok() const { return true; }
  void fail() {}
};

// While `good` holds, pos is at most expect.size(), which keeps compare() from throwing
// out_of_range. After a mismatch pos still moves on, but `good` is tested first and stays false.
struct CompareSink {
  std::string_view expect;
  size_t pos = 0;
  bool good = true;
  void put(std::string_view s) {
    good = good && expect.compare(pos, s.size(), s) == 0;
    pos += s.size();
  }
  void put(char c) { put(std::string_view(&c, 1)); }
  void blanks(size_t n) {
    // When only blanks remain, the search gives npos, which passes the last test, so the size test
    // must come first. Surplus blanks pass here and fail at the next put: with "   x" and n = 2,
    // the third blank meets whatever is written next.
    good = good && pos + n <= expect.size() && expect.find_first_not_of(' ', pos) >= pos + n;
    pos += n;
  }
  bool ok() const { return good; }
  void fail() { good = false; }
  // The position must be at the end too, or text left over after the value would pass.
  bool matched() const { return good && pos == expect.size(); }
};

// The keys of one object: a short list while small, a hash set once large.
class KeySet {
 public:
  // False when `key` was there already.
  bool insert(std::string_view key) {
    // Once large_ is filled it alone answers, and small_ is no longer updated.
    if (!large_.empty()) return large_.insert(key).second;
    for (auto k : small_)
      if (k == key) return false;
    small_.push_back(key);
    // The 17th distinct key copies all 17 into the set. Both containers hold views, so the text
    // behind the keys must outlive this object.
    if (small_.size() > 16) large_.insert(small_.begin(), small_.end());
    return true;
  }

 private:
  std::vector<std::string_view> small_;
  std::unordered_set<std::string_view> large_;
};

// One walk over either tree type, so both write exactly the same text.
template <typename Sink>
class Writer {
 public:
  Writer(Sink& sink, int indent) : sink_(sink), indent_(indent) {}

  void value(const json& v, int depth) {
    switch (v.type()) {
      case json::value_t::object:
        return members(true, v.empty(), depth, [&](auto&& item) {
          for (auto it = v.begin(); it != v.end() && sink_.ok(); ++it) item(std::string_view(it.key()), *it);
        });
      case json::value_t::array:
        return members(false, v.empty(), depth, [&](auto&& item) {
          for (auto it = v.begin(); it != v.end() && sink_.ok(); ++it) item(std::string_view(), *it);
        });
      case json::value_t::string: return string(v.get_ref<const std::string&>());
      case json::value_t::boolean: return sink_.put(v.get<bool>() ? "true" : "false");
      case json::value_t::number_unsigned: return sink_.put(numfmt::integer(v.get<std::uint64_t>()));
      case json::value_t::number_integer: return sink_.put(numfmt::integer(v.get<std::int64_t>()));
      case json::value_t::number_float: return real(v.get<double>());
      default: return sink_.put("null");  // null, and the library's binary and discarded values
    }
  }

  void value(simdjson::dom::element e, int depth) {
    using T = simdjson::dom::element_type;
    switch (e.type()) {
      case T::OBJECT: {
        // value_unsafe() skips the error check, which is sound here because the switch has already
        // established the element's type.
        simdjson::dom::object obj = e.get_object().value_unsafe();
        // A reader that parses into a map keeps one member per key: a text with a repeated key
        // is never what this writer wrote.
        KeySet seen;
        return members(true, obj.begin() == obj.end(), depth, [&](auto&& item) {
          for (auto it = obj.begin(); it != obj.end() && sink_.ok(); ++it) {
            if (!seen.insert(it.key())) return sink_.fail();
            item(it.key(), it.value());
          }
        });
      }
      case T::ARRAY: {
        simdjson::dom::array arr = e.get_array().value_unsafe();
        return members(false, arr.begin() == arr.end(), depth, [&](auto&& item) {
          for (auto it = arr.begin(); it != arr.end() && sink_.ok(); ++it) item(std::string_view(), *it);
        });
      }
      case T::STRING: return string(e.get_string().value_unsafe());
      case T::BOOL: return sink_.put(e.get_bool().value_unsafe() ? "true" : "false");
      // simdjson reports a non-negative integer as INT64 when it fits and the other library as
      // unsigned; both give the same digits.
      case T::UINT64: return sink_.put(numfmt::integer(e.get_uint64().value_unsafe()));
      case T::INT64: return sink_.put(numfmt::integer(e.get_int64().value_unsafe()));
      case T::DOUBLE: return real(e.get_double().value_unsafe());
      default: return sink_.put("null");
    }
  }

 private:
  // `each` runs the loop of its tree type and calls back once per child; the layout around the
  // children is decided here alone. Arrays pass an empty key, which is not written.
  template <typename Each>
  void members(bool is_object, bool empty, int depth, Each each) {
    if (empty) return sink_.put(is_object ? "{}" : "[]");
    sink_.put(is_object ? '{' : '[');
    bool first = true;
    each([&](std::string_view key, const auto& child) {
      if (!first) sink_.put(indent_ < 0 ? ", " : ",");
      first = false;
      if (indent_ >= 0) newline(depth + 1);
      if (is_object) {
        string(key);
        sink_.put(": ");
      }
      value(child, depth + 1);
    });
    // The closing bracket goes back to the container's own level: with indent 2 at depth 1,
    // members stand at 4 blanks and the bracket at 2.
    if (indent_ >= 0) newline(depth);
    sink_.put(is_object ? '}' : ']');
  }

  void newline(int depth) {
    sink_.put('\n');
    sink_.blanks(static_cast<size_t>(indent_) * static_cast<size_t>(depth));
  }

  void real(double d) { sink_.put(std::isfinite(d) ? numfmt::shortest(d) : "null"); }

  void escape(unsigned unit) {
    char u[6] = {'\\', 'u', HEX[(unit >> 12) & 0xF], HEX[(unit >> 8) & 0xF], HEX[(unit >> 4) & 0xF], HEX[unit & 0xF]};
    sink_.put(std::string_view(u, 6));
  }

  void string(std::string_view s) {
    sink_.put('"');
    size_t pos = 0;
    while (pos < s.size()) {
      if (plain_ascii(s[pos])) {
        // The common case: a run of printable ASCII goes in as it is.
        size_t end = pos + 1;
        while (end < s.size() && plain_ascii(s[end])) ++end;
        sink_.put(s.substr(pos, end - pos));
        pos = end;
        continue;
      }
      if (const char* short_form = short_escape(s[pos])) {
        sink_.put(short_form);
        ++pos;
        continue;
      }
      // next_code_point moves pos itself, and the loop relies on that to end. Control characters
      // without a short form and DEL come this way as well.
      const char32_t cp = text::next_code_point(s, pos).value_or(0xFFFD);
      if (cp < 0x10000) {
        escape(static_cast<unsigned>(cp));
      } else {
        const char32_t v = cp - 0x10000;
        escape(0xD800 + static_cast<unsigned>(v >> 10));
        escape(0xDC00 + static_cast<unsigned>(v & 0x3FF));
      }
    }
    sink_.put('"');
  }

  static const char* short_escape(char c) {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      case '\b': return "\\b";
      case '\f': return "\\f";
      default: return nullptr;
    }
  }

  Sink& sink_;
  int indent_;
};

}  // namespace

template <typename Json>
Json parse(std::string_view text, int max_depth) {
  if (nested_deeper_than(text, max_depth))
    throw JSONDecodeError("JSON text nested deeper than " + std::to_string(max_depth) + " levels");
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // Not only syntax: a number beyond a double's range is the reader's out_of_range error.
    throw JSONDecodeError(e.what());
  }
}

// The header declares these two instantiations extern and keeps the body here, so another Json
// type needs its own line in both places or it will not link.
template json parse<json>(std::string_view, int);
template nlohmann::json parse<nlohmann::json>(std::string_view, int);

// Opening brackets raise one shared count and closing ones lower it, without matching their kinds.
// A depth equal to the limit passes: with limit 1, "[]" is accepted and "[[" stops at its second
// bracket.
bool nested_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, whatever it is, cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// Only line breaks inside the value use `depth`; the first bracket goes where `out` ends, so the
// caller writes any indentation before it.
void append(std::string& out, const json& value, int indent, int depth) {
  StringSink sink{out};
  Writer<StringSink>(sink, indent).value(value, depth);
}

std::string dump(const json& value, int indent) {
  std::string out;
  append(out, value, indent);
  return out;
}

// Reads the text, then walks the result as if writing it again and compares piece by piece. With
// indent -1, "[1,2]" is valid JSON but fails, because the writer puts "[1, 2]".
bool is_written_form(std::string_view text, int indent) {
  try {
    // The parser owns the memory that root and its string views point into, so it must live until
    // the walk is over.
    simdjson::dom::parser parser;
    // The reader's own depth bound is ours, so nothing passes here that parse() would refuse.
    if (parser.allocate(text.size(), MAX_DEPTH) != simdjson::SUCCESS) return false;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return false;
    CompareSink sink{text};
    Writer<CompareSink>(sink, indent).value(root, 0);
    return sink.matched();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace core::json_text
