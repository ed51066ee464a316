/*
 * Checks the busy share worked out from two cpu lines, the live readings, and the network totals
 * summed from a device table. The tests on fixed text expect exact results, while the live one can
 * only bound what the machine reports.
 */
#include "core/sysload.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/test_util.h"

namespace sl = core::sysload;

TEST(SysLoad, BusyShareBetweenTwoReadings) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  struct {
    const char* before;
    const char* after;
    // Ticks gained while busy over all ticks gained: in the first case user and system gain 50
    // each and idle 100, so 100 of 200 is 50. Adding guest again in the third would give 200 of
    // 300.
    double percent;
  } cases[] = {
      {"cpu  100 0 100 800 0 0 0 0 0 0", "cpu  150 0 150 900 0 0 0 0 0 0", 50.0},
      {"cpu  0 0 0 0 0 0 0 0 0 0", "cpu  0 0 0 100 100 0 0 0 0 0", 0.0},   // iowait is idle
      {"cpu  0 0 0 0 0 0 0 0 0 0", "cpu  100 0 0 100 0 0 0 0 100 0", 50.0},  // guest is in user
      {"cpu  5 5 5 5", "cpu  5 5 5 5", 0.0},                                  // no time passed
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(sl::cpu_percent_between(c.before, c.after), c.percent);
  EXPECT_THROW(sl::cpu_percent_between("cpu0 1 2 3 4", "cpu 1 2 3 4"), core::ValueError);
}

TEST(SysLoad, LiveReadingsAreInRange) {
  double p = sl::cpu_percent(0.05);
  EXPECT_GE(p, 0.0);
  EXPECT_LE(p, 100.0);
  // An unknown core count passes, since value_or puts 1 in its place.
  EXPECT_GE(sl::logical_core_count().value_or(1), 1);
  EXPECT_NO_THROW(sl::net_counters());
}

TEST(SysLoad, NetCountersSumEveryInterface) {
  testutil::TempDir dir;
  testutil::write_file(dir / "dev",
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
      "  eth0:12345678901   20    0    0    0     0          0         0      500      5    0    0    0     0       0          0\n");
  auto c = sl::net_counters(dir / "dev");
  // 12345678901 + 1000, loopback included; the sum does not fit in 32 bits.
  EXPECT_EQ(c.received, 12345679901u);
  EXPECT_EQ(c.sent, 1500u);
  testutil::write_file(dir / "bad", "a\nb\nlo 1 2\n");
  EXPECT_THROW(sl::net_counters(dir / "bad"), core::ValueError);
  EXPECT_THROW(sl::net_counters(dir / "missing"), core::OSError);
}
