#include "core/numfmt.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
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

// Exact decimal rounding without std::to_chars' general machinery, for the magnitudes the upload
// files hold (a CSV row has a dozen numbers; the general routine dominated its cost). A finite
// double is m x 2^q with m below 2^53; m x 10^p fits 128 bits for p up to 22, so v x 10^p rounded
// half to even is one multiplication and one shift. Outside that range the callers fall back.
using u128 = unsigned __int128;

constexpr int kMaxScale = 22;

constexpr auto kPow10 = [] {
  std::array<u128, kMaxScale + 1> t{};
  t[0] = 1;
  for (size_t i = 1; i < t.size(); ++i) t[i] = t[i - 1] * 10;
  return t;
}();

// Powers of ten as the nearest doubles, 1e-30 to 1e30, for the first guess of a decimal exponent.
constexpr int kPow10DoubleMin = -30, kPow10DoubleMax = 30;
constexpr auto kPow10Double = [] {
  std::array<double, kPow10DoubleMax - kPow10DoubleMin + 1> t{};
  // Exact up to 1e22; beyond and below, a product or quotient of exact powers within an ulp or
  // two, which is all a first guess needs.
  double up = 1;
  for (int i = 0; i <= kPow10DoubleMax; ++i, up *= 10) t[static_cast<size_t>(i - kPow10DoubleMin)] = up;
  double down = 1;
  for (int i = 1; i <= -kPow10DoubleMin; ++i) {
    down *= 10;
    t[static_cast<size_t>(-i - kPow10DoubleMin)] = 1 / down;
  }
  return t;
}();

struct Binary {
  std::uint64_t m;  // the significand, below 2^53
  int q;            // the binary exponent
};

// |value| as m x 2^q; value must be finite and not zero.
Binary decompose(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const int exp = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t frac = bits & ((std::uint64_t{1} << 52) - 1);
  if (exp == 0) return {frac, -1074};
  return {frac | (std::uint64_t{1} << 52), exp - 1075};
}

// |value| x 10^p rounded half to even, when that can be done exactly here.
bool scaled_round(const Binary& b, int p, u128& out) {
  if (p < 0 || p > kMaxScale) return false;
  const u128 num = u128{b.m} * kPow10[static_cast<size_t>(p)];
  if (b.q >= 0) {
    if (b.q > 127 || (num >> (127 - b.q)) != 0) return false;  // would overflow
    out = num << b.q;
    return true;
  }
  const int s = -b.q;
  if (s >= 127) return false;
  const u128 q = num >> s;
  const u128 rem = num & ((u128{1} << s) - 1);
  const u128 half = u128{1} << (s - 1);
  out = (rem > half || (rem == half && (q & 1))) ? q + 1 : q;
  return true;
}

// Decimal digits of n, most significant first; returns their count.
int digits_of(u128 n, char* out) {
  if (n <= UINT64_MAX) return static_cast<int>(std::to_chars(out, out + 40, static_cast<std::uint64_t>(n)).ptr - out);
  char tmp[40];
  int k = 0;
  do {
    tmp[k++] = static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n != 0);
  for (int i = 0; i < k; ++i) out[i] = tmp[k - 1 - i];
  return k;
}

// Exactly `count` decimal digits of n (below 10^count, at most 19 digits): eight at a time in
// 32-bit arithmetic, two at a time from a table.
void fixed_digits(std::uint64_t n, int count, char* out) {
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char* p = out + count;
  while (p - out >= 8) {
    auto chunk = static_cast<std::uint32_t>(n % 100000000);
    n /= 100000000;
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t pair = (chunk % 100) * 2;
      chunk /= 100;
      *--p = kPairs[pair + 1];
      *--p = kPairs[pair];
    }
  }
  while (p != out) {
    *--p = static_cast<char>('0' + n % 10);
    n /= 10;
  }
}

bool fast_fixed(std::string& out, double value, int decimals) {
  if (decimals > kMaxScale) return false;
  u128 n = 0;
  if (value != 0 && !scaled_round(decompose(value), decimals, n)) return false;
  char d[48];
  int k = digits_of(n, d);
  if (std::signbit(value)) out += '-';
  if (k <= decimals) {  // below 1: leading zeros after "0."
    out += '0';
    if (decimals) out += '.';
    out.append(static_cast<size_t>(decimals - k), '0');
    out.append(d, static_cast<size_t>(k));
    return true;
  }
  out.append(d, static_cast<size_t>(k - decimals));
  if (decimals) {
    out += '.';
    out.append(d + (k - decimals), static_cast<size_t>(decimals));
  }
  return true;
}

bool fast_general(std::string& out, double value, int precision) {
  if (value == 0) {
    out += std::signbit(value) ? "-0" : "0";
    return true;
  }
  const Binary b = decompose(value);
  // The decimal exponent: floor(k log10 2) for the leading bit k is right or one short, which one
  // comparison mends; rounding that carries into another digit is mended below.
  const int top = b.q + 63 - __builtin_clzll(b.m);
  int e = (top * 78913) >> 18;
  if (e + 1 >= kPow10DoubleMin && e + 1 <= kPow10DoubleMax &&
      std::fabs(value) >= kPow10Double[static_cast<size_t>(e + 1 - kPow10DoubleMin)])
    ++e;
  const u128 low = kPow10[static_cast<size_t>(precision - 1)], high = kPow10[static_cast<size_t>(precision)];
  u128 n = 0;
  for (int tries = 0;; ++tries) {
    if (tries == 3 || !scaled_round(b, precision - 1 - e, n)) return false;
    if (n >= high)
      ++e;  // rounding carried into another digit, or the estimate was low
    else if (n < low)
      --e;
    else
      break;
  }
  char d[24];
  fixed_digits(static_cast<std::uint64_t>(n), precision, d);
  int k = precision;
  while (k > 1 && d[k - 1] == '0') --k;  // trailing zeros go, in either notation
  // Built in place and appended once: at most a sign, "0.", four zeros and 17 digits, or the
  // exponent form.
  char buf[48];
  char* p = buf;
  if (value < 0) *p++ = '-';
  if (e >= -4 && e < precision) {
    if (e < 0) {
      *p++ = '0';
      *p++ = '.';
      for (int i = 0; i < -e - 1; ++i) *p++ = '0';
      for (int i = 0; i < k; ++i) *p++ = d[i];
    } else if (k <= e + 1) {
      for (int i = 0; i < k; ++i) *p++ = d[i];
      for (int i = k; i < e + 1; ++i) *p++ = '0';
    } else {
      for (int i = 0; i <= e; ++i) *p++ = d[i];
      *p++ = '.';
      for (int i = e + 1; i < k; ++i) *p++ = d[i];
    }
    out.append(buf, p);
    return true;
  }
  *p++ = d[0];
  if (k > 1) {
    *p++ = '.';
    for (int i = 1; i < k; ++i) *p++ = d[i];
  }
  *p++ = 'e';
  *p++ = e < 0 ? '-' : '+';
  const int mag = e < 0 ? -e : e;
  if (mag < 10) *p++ = '0';
  p = std::to_chars(p, buf + sizeof buf, mag).ptr;
  out.append(buf, p);
  return true;
}

}  // namespace

std::string fixed(double value, int decimals) {
  std::string out;
  append_fixed(out, value, decimals);
  return out;
}

std::string general(double value, int precision) {
  std::string out;
  append_general(out, value, precision);
  return out;
}

void append_fixed(std::string& out, double value, int decimals) {
  if (const char* t = non_finite_text(value)) {
    out += t;
    return;
  }
  decimals = clamp_decimals(decimals);
  if (fast_fixed(out, value, decimals)) return;
  char buf[kBufSize];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

void append_general(std::string& out, double value, int precision) {
  if (const char* t = non_finite_text(value)) {
    out += t;
    return;
  }
  if (precision < 1) precision = 1;
  if (precision > 17) precision = 17;  // every double is exact with 17 significant digits
  if (fast_general(out, value, precision)) return;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
  out.append(buf, r.ptr);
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
  std::string out;
  append_integer(out, value);
  return out;
}

std::string integer(std::uint64_t value) {
  std::string out;
  append_integer(out, value);
  return out;
}

void append_integer(std::string& out, std::int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void append_integer(std::string& out, std::uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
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
