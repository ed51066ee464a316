/*
 * Formats doubles with fixed decimals, whatever the locale, and rounds them by parsing that text
 * back.
 */
#include <charconv>
#include <cmath>

#include "core/text.h"

namespace core::text {

std::string fixed_decimal(double value, int digits) {
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, digits);
  if (r.ec != std::errc()) return std::isnan(value) ? "nan" : (value < 0 ? "-inf" : "inf");
  return std::string(buf, r.ptr);
}

double round_decimal(double value, int digits) {
  if (!std::isfinite(value)) return value;
  // Rounding sees the exact binary value: 2.675 at two digits gives 2.67, being stored slightly
  // below.
  const std::string s = fixed_decimal(value, digits);
  double out = value;
  std::from_chars(s.data(), s.data() + s.size(), out);
  return out;
}

}  // namespace core::text
