#include "core/cpu_stats.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace cpu = core::cpu_stats;

TEST(CpuStats, BusyShareBetweenTwoReadings) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  struct {
    const char* before;
    const char* after;
    double percent;
  } cases[] = {
      {"cpu  100 0 100 800 0 0 0 0 0 0", "cpu  150 0 150 900 0 0 0 0 0 0", 50.0},
      {"cpu  0 0 0 0 0 0 0 0 0 0", "cpu  0 0 0 100 100 0 0 0 0 0", 0.0},   // iowait is idle
      {"cpu  0 0 0 0 0 0 0 0 0 0", "cpu  100 0 0 100 0 0 0 0 100 0", 50.0},  // guest is in user
      {"cpu  5 5 5 5", "cpu  5 5 5 5", 0.0},                                  // no time passed
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(cpu::cpu_percent_between(c.before, c.after), c.percent);
  EXPECT_THROW(cpu::cpu_percent_between("cpu0 1 2 3 4", "cpu 1 2 3 4"), core::ValueError);
}

TEST(CpuStats, LiveReadingsAreInRange) {
  double p = cpu::cpu_percent(0.05);
  EXPECT_GE(p, 0.0);
  EXPECT_LE(p, 100.0);
  EXPECT_GE(cpu::logical_core_count().value_or(1), 1);
}
