/*
 * Feeds interface tables to the traffic counters and checks the totals; a malformed table and a
 * missing file must each throw their own error type.
 */
#include "core/net_stats.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "support/test_util.h"

namespace net = core::net_stats;

TEST(NetStats, CountersSumEveryInterface) {
  EXPECT_NO_THROW(net::net_counters());
  testutil::TempDir dir;
  testutil::write_file(dir / "dev",
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
      "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
      "  eth0:12345678901   20    0    0    0     0          0         0      500      5    0    0    0     0       0          0\n");
  auto c = net::net_counters(dir / "dev");
  // 1000 from lo plus 12345678901 from eth0: loopback counts too, the sum exceeds 32 bits, and
  // eth0's first number touches its colon.
  EXPECT_EQ(c.received, 12345679901u);
  EXPECT_EQ(c.sent, 1500u);
  testutil::write_file(dir / "bad", "a\nb\nlo 1 2\n");
  EXPECT_THROW(net::net_counters(dir / "bad"), core::ValueError);
  EXPECT_THROW(net::net_counters(dir / "missing"), core::OSError);
}
