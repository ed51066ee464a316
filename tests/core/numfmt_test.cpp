/*
 * Pins the exact text and rounding of the number formatters. One set of tables holds hand-picked
 * values for every text form and runs twice, in the default locale and in one with a decimal
 * comma, since the output must not depend on it. Rounding to a double has its own cases, and a
 * seeded random run compares the fixed and general forms with std::to_chars.
 */
#include "core/numfmt.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "support/locale_guard.h"

using namespace core::numfmt;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct TextCase {
  double value;
  const char* text;
};

void check_all_forms() {
  // Exact ties go to the even digit: 0.125 gives 0.12 and 0.375 gives 0.38. 2.675 is stored
  // slightly below the tie and goes down, while 12.345f is slightly above it and goes up. A
  // negative value that rounds to zero keeps its sign, but NaN never shows one.
  const TextCase fixed2[] = {
      {double(12.345f), "12.35"}, {0.125, "0.12"}, {0.375, "0.38"}, {2.675, "2.67"}, {-0.0, "-0.00"},
      {-0.001, "-0.00"},          {0.0, "0.00"},   {13.4f, "13.40"}, {1e20, "100000000000000000000.00"},
      {kNan, "nan"},              {-kNan, "nan"},  {kInf, "inf"},    {-kInf, "-inf"},
  };
  for (const auto& c : fixed2) EXPECT_EQ(fixed(c.value, 2), c.text) << c.value;

  // Sixteen significant digits with trailing zeros dropped, which is why 0.3f shows only fifteen.
  // Exponents begin below 0.0001 and at 1e16.
  const TextCase g16[] = {
      {double(0.1f), "0.1000000014901161"},
      {double(0.3f), "0.300000011920929"},
      {37.774929, "37.774929"},
      {-122.419416, "-122.419416"},
      {180.0, "180"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000"},
      {123456789.12345679, "123456789.1234568"},
      {-3.5, "-3.5"},
      {1.5e-300, "1.5e-300"},
      {kNan, "nan"},
      {-kNan, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : g16) EXPECT_EQ(general(c.value, 16), c.text) << c.text;

  // The fewest digits that read back as the same double, with .0 added to whole numbers. Near
  // 1234567890123456.7 doubles lie 0.25 apart, so the stored value is ...456.75 and .8 is enough
  // to identify it.
  const TextCase repr[] = {
      {37.0, "37.0"},
      {0.0001, "0.0001"},
      {12.35, "12.35"},
      {0.00005, "5e-05"},
      {1.5e-07, "1.5e-07"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-122.419416, "-122.419416"},
      {double(12.34f), "12.34000015258789"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {kNan, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : repr) EXPECT_EQ(shortest(c.value), c.text) << c.text;

  // Sizes as the page shows them: steps of 1024, one decimal rounded half to even.
  const double kb = 1024, tb = kb * kb * kb * kb;
  // The unit is chosen before rounding: 1048575 is still below 1 MB, so it reads 1024.0 KB. 1280
  // is 1.25 KB, a tie that goes to 1.2. PB is the last unit, so larger sizes just grow in it.
  const TextCase sizes[] = {
      {0, "0.0 B"},        {500, "500.0 B"},    {1023, "1023.0 B"},     {1024, "1.0 KB"},
      {1280, "1.2 KB"},    {1536, "1.5 KB"},    {1792, "1.8 KB"},       {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {tb * kb, "1.0 PB"}, {tb * kb * kb, "1024.0 PB"}, {3.5 * kb * kb * kb, "3.5 GB"},
  };
  for (const auto& c : sizes) EXPECT_EQ(fmt_size(c.value), c.text) << c.value;

  EXPECT_EQ(integer(std::int64_t{-42}), "-42");
  // The largest unsigned 64-bit value, which would not fit a signed conversion.
  EXPECT_EQ(integer(std::uint64_t{18446744073709551615ull}), "18446744073709551615");
}

}  // namespace

TEST(NumFmt, TextForms) { check_all_forms(); }

TEST(NumFmt, TextFormsIgnoreCommaDecimalLocale) {
  // Must stay in scope until the end of the test, as the tables are checked under it.
  testutil::ScopedCommaLocale locale;
  ASSERT_TRUE(locale.active()) << "de_DE.UTF-8 missing: run scripts/setup.sh";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%.2f", 1.5);
  ASSERT_STREQ(buf, "1,50");  // the locale really is in force
  check_all_forms();
}

TEST(NumFmt, RoundToTwoDecimals) {
  const struct {
    double in, out;
  } cases[] = {
      {0.125, 0.12}, {0.375, 0.38}, {2.675, 2.67}, {double(12.34f) * 3.6, 44.42}, {10.0 * 3.6, 36.0},
      {double(12.345f), 12.35}, {1e300, 1e300}, {-1.005, -1.0},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to(c.in, 2), c.out) << c.in;
  // -0.0 equals 0.0 in a comparison, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(round_to(-0.001, 2)));
  EXPECT_TRUE(std::isnan(round_to(kNan, 2)));
  EXPECT_EQ(round_to(-kInf, 2), -kInf);
}

// The texts are built by exact integer rounding where the value allows it; std::to_chars, which
// rounds the exact binary value the way printf does, is the reference for every other value.
TEST(NumFmt, FastPathsMatchToChars) {
  // NaN and infinity are written by hand because the formatters drop the sign of NaN, which
  // to_chars may print.
  auto reference = [](double v, std::chars_format format, int precision) {
    if (std::isnan(v)) return std::string("nan");
    if (std::isinf(v)) return std::string(v < 0 ? "-inf" : "inf");
    char buf[800];
    auto r = std::to_chars(buf, buf + sizeof buf, v, format, precision);
    return std::string(buf, r.ptr);
  };
  // A fixed seed, so a failing value turns up again on the next run.
  std::mt19937_64 rng(20240611);
  std::vector<double> values = {0.0, -0.0, 0.125, 0.375, 2.675, 1e16, 9.9999999999999995, 9.999999999999999e-5,
                                0.0001, 5e-324, 1.7976931348623157e308, 0.5, 1.5, 2.5, -2.5, 999999.5};
  for (int i = 0; i < 40000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);  // any double at all
    values.push_back(v);
    // Scales from 1e-10 to 1e19, applied to numbers between -100 and 100 with four decimals.
    const double mag = std::pow(10.0, static_cast<double>(static_cast<int>(rng() % 30) - 10));
    values.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) / 1e4 * mag);
    // Doubles that came from floats, with at most 24 significant bits.
    values.push_back(static_cast<double>(static_cast<float>(std::ldexp(static_cast<double>(rng() % (1u << 24)), static_cast<int>(rng() % 40) - 30))));
    values.push_back(static_cast<double>(rng() % 100000) / 8 + 0.005);  // many exact ties
  }
  int mismatches = 0;
  for (double v : values) {
    for (int precision : {1, 6, 15, 16, 17}) {
      // The count rises on every mismatch, but only the first nine are reported; the final check
      // on the total catches the rest.
      if (general(v, precision) != reference(v, std::chars_format::general, precision) && ++mismatches < 10)
        ADD_FAILURE() << "general " << precision << " of " << reference(v, std::chars_format::scientific, 20);
    }
    for (int decimals : {0, 2, 7}) {
      // NaN compares false here and is still checked; infinities are skipped.
      if (std::fabs(v) > 1e30) continue;  // the reference buffer holds the fixed text of any double, but slowly
      if (fixed(v, decimals) != reference(v, std::chars_format::fixed, decimals) && ++mismatches < 10)
        ADD_FAILURE() << "fixed " << decimals << " of " << reference(v, std::chars_format::scientific, 20);
    }
  }
  EXPECT_EQ(mismatches, 0);
}
