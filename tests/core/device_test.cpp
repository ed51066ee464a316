/*
 * Checks how a 48-bit hardware address is printed, and how the node id is chosen from a made-up
 * tree of interface folders, so that the choice does not depend on the machine's own cards.
 */
#include "core/device.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace dev = core::device;

TEST(Device, FormatsSixOctetsUnlessMulticast) {
  EXPECT_EQ(dev::format_mac(0x0a1b2c3d4e5fULL), "0a:1b:2c:3d:4e:5f");
  // Bit 0 of the first octet marks multicast: 0x0b has it set, 0x0a does not.
  EXPECT_EQ(dev::format_mac(0x0b1b2c3d4e5fULL), "");
  EXPECT_EQ(dev::format_mac(0x000000000001ULL), "00:00:00:00:00:01");
}

TEST(Device, PrefersAUniversalAddressOfARealInterface) {
  testutil::TempDir net;
  auto iface = [&](const std::string& name, const std::string& address) {
    std::filesystem::create_directory(net / name);
    testutil::write_file(net / name + "/address", address + "\n");
  };
  iface("lo", "00:00:00:00:00:00");
  iface("a-bridge", "02:42:ac:11:00:02");  // locally administered
  iface("dummy", "00:00:00:00:00:00");
  iface("ib0", "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:1b:2c");
  iface("wlan0", "3C:1B:2C:3D:4E:5F");
  EXPECT_EQ(dev::node_id(net.path()), 0x3c1b2c3d4e5fULL);
  std::filesystem::remove_all(net / "wlan0");
  // With wlan0 gone, the locally administered address is the fallback; the all-zero and 20-octet
  // ones are still passed over.
  EXPECT_EQ(dev::node_id(net.path()), 0x0242ac110002ULL);
  EXPECT_EQ(dev::node_id(net / "missing"), std::nullopt);
}

TEST(Device, LiveAddressHasTheTextForm) {
  std::string mac = dev::device_mac();
  EXPECT_TRUE(mac.empty() || std::regex_match(mac, std::regex("([0-9a-f]{2}:){5}[0-9a-f]{2}"))) << mac;
}
