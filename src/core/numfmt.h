// Number texts of the files the system writes for upload and of the sizes the page shows. They
// must not move by a byte with the process locale (the window toolkit sets it from the environment), so none of them goes through
// printf or iostreams: all are built from std::to_chars, which ignores the locale.
#pragma once

#include <cstdint>
#include <string>

namespace core::numfmt {

// Fixed-point text with `decimals` digits after the point, correctly rounded from the exact binary
// value (ties to even), as printf's "%.*f": -0.0 and negatives that round to zero keep their "-".
// Not-a-number is "nan" (never signed), infinities "inf" and "-inf". Never throws.
std::string fixed(double value, int decimals);

// General format with `precision` significant digits, as printf's "%.*g": positional when the
// rounded exponent is in [-4, precision), otherwise d.ddde+XX; trailing zeros and a bare point
// removed. Zero is "0", -0.0 is "-0"; "nan", "inf", "-inf" as for fixed(). Never throws.
std::string general(double value, int precision);

// fixed(), general() and integer() appended to `out`, for files of many numbers: no text is
// built and thrown away per number. Never throw (beyond memory exhaustion).
void append_fixed(std::string& out, double value, int decimals);
void append_general(std::string& out, double value, int precision);
void append_integer(std::string& out, std::int64_t value);
void append_integer(std::string& out, std::uint64_t value);

// The shortest text that reads back to the same double: positional with at least one digit after
// the point when the decimal exponent is in [-4, 15] ("37.0", "0.0001"), otherwise exponent form
// ("5e-05", "1.5e-07", "1e+16"). "-0.0" keeps its sign; "nan", "inf", "-inf". Never throws.
std::string shortest(double value);

// The double nearest to `value` rounded to `decimals` places (ties to even on the exact binary
// value, so 0.125 gives 0.12 and 2.675 gives 2.67). Not-a-number and infinities come back as they
// are. Never throws.
double round_to(double value, int decimals);

// A byte count as the page shows it: the value in the largest unit of "B", "KB", "MB", "GB", "TB"
// (steps of 1024) in which it is below 1024, else in "PB", with exactly one decimal (ties to even
// on the exact value), a blank and the unit: 1280 gives "1.2 KB", 1048575 gives "1024.0 KB".
// Never throws.
std::string fmt_size(double size);

// Decimal digits of an integer, "-" first when negative.
std::string integer(std::int64_t value);
std::string integer(std::uint64_t value);

}  // namespace core::numfmt
