#include "core/numfmt.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace core::numfmt {
namespace {

// Enough for any fixed text of a double with a few hundred decimals (DBL_MAX has 309 digits).
constexpr int kMaxFixedDecimals = 340;
constexpr size_t kBufSize = 320 + kMaxFixedDecimals + 8;

// "nan", "inf" or "-inf" for a value that is not finite; empty for a finite one.
const char* non_finite_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return nullptr;
}

int clamp_decimals(int decimals) {
  if (decimals < 0) return 0;
  return decimals > kMaxFixedDecimals ? kMaxFixedDecimals : decimals;
}

}  // namespace

std::string fixed(double value, int decimals) {
  if (const char* t = non_finite_text(value)) return t;
  char buf[kBufSize];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, clamp_decimals(decimals));
  return std::string(buf, r.ptr);
}

std::string general(double value, int precision) {
  if (const char* t = non_finite_text(value)) return t;
  if (precision < 1) precision = 1;
  if (precision > 17) precision = 17;  // every double is exact with 17 significant digits
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
  return std::string(buf, r.ptr);
}

std::string shortest(double value) {
  if (const char* t = non_finite_text(value)) return t;
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  if (exp >= -4 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      out += digits;
      out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(exp) + 1);
      out += '.';
      out += digits.substr(static_cast<size_t>(exp) + 1);
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int mag = exp < 0 ? -exp : exp;
  if (mag < 10) out += '0';
  out += std::to_string(mag);
  return out;
}

double round_to(double value, int decimals) {
  if (!std::isfinite(value)) return value;
  char buf[kBufSize];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, clamp_decimals(decimals));
  double out = value;
  std::from_chars(buf, r.ptr, out);
  return out;
}

std::string integer(std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string integer(std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

std::string fmt_size(double size) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  for (const char* unit : units) {
    if (size < 1024) return fixed(size, 1) + " " + unit;
    size /= 1024;
  }
  return fixed(size, 1) + " PB";
}

}  // namespace core::numfmt
