#include "core/numfmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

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
  const TextCase fixed2[] = {
      {double(12.345f), "12.35"}, {0.125, "0.12"}, {0.375, "0.38"}, {2.675, "2.67"}, {-0.0, "-0.00"},
      {-0.001, "-0.00"},          {0.0, "0.00"},   {13.4f, "13.40"}, {1e20, "100000000000000000000.00"},
      {kNan, "nan"},              {-kNan, "nan"},  {kInf, "inf"},    {-kInf, "-inf"},
  };
  for (const auto& c : fixed2) EXPECT_EQ(fixed(c.value, 2), c.text) << c.value;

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
  const TextCase sizes[] = {
      {0, "0.0 B"},        {500, "500.0 B"},    {1023, "1023.0 B"},     {1024, "1.0 KB"},
      {1280, "1.2 KB"},    {1536, "1.5 KB"},    {1792, "1.8 KB"},       {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {tb * kb, "1.0 PB"}, {tb * kb * kb, "1024.0 PB"}, {3.5 * kb * kb * kb, "3.5 GB"},
  };
  for (const auto& c : sizes) EXPECT_EQ(fmt_size(c.value), c.text) << c.value;

  EXPECT_EQ(integer(std::int64_t{-42}), "-42");
  EXPECT_EQ(integer(std::uint64_t{18446744073709551615ull}), "18446744073709551615");
}

}  // namespace

TEST(NumFmt, TextForms) { check_all_forms(); }

TEST(NumFmt, TextFormsIgnoreCommaDecimalLocale) {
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
  EXPECT_TRUE(std::signbit(round_to(-0.001, 2)));
  EXPECT_TRUE(std::isnan(round_to(kNan, 2)));
  EXPECT_EQ(round_to(-kInf, 2), -kInf);
}
