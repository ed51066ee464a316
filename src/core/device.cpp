/*
 * Reads the interfaces' address files, turns each address into a 48-bit number and picks one for
 * the machine. device_mac() takes the choice from node_id() and has format_mac() write it back as
 * text. The first octet lands in bits 40 to 47, so the multicast and local flags are tested
 * directly on the number.
 */
#include "core/device.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace core::device {

namespace {

// "aa:bb:cc:dd:ee:ff" as a number; nullopt for anything else (InfiniBand's 20 octets included).
std::optional<std::uint64_t> parse_mac(const std::string& text) {
  unsigned o[6];
  char tail;
  // The final %c must find nothing: a count of 6 means six octets with no character after them.
  if (text.size() != 17 ||
      std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &tail) != 6)
    return std::nullopt;
  std::uint64_t v = 0;
  for (unsigned x : o) v = (v << 8) | x;
  return v;
}

constexpr std::uint64_t kMulticastBit = 1ULL << 40;
constexpr std::uint64_t kLocalBit = 1ULL << 41;

}  // namespace

std::optional<std::uint64_t> node_id(const std::string& net_dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(net_dir, ec)) names.push_back(e.path().filename());
  // Directory order is unspecified; sorting keeps the choice the same while the interfaces do.
  std::sort(names.begin(), names.end());
  std::optional<std::uint64_t> local;
  for (const auto& name : names) {
    if (name == "lo") continue;
    std::ifstream in(net_dir + "/" + name + "/address");
    std::string line;
    if (!in || !std::getline(in, line)) continue;
    auto mac = parse_mac(line);
    if (!mac || *mac == 0) continue;
    if (!(*mac & kLocalBit)) return mac;
    // Only a fallback: 02:00:00:00:00:01 has bit 41 set, so a later universally administered
    // address still wins.
    if (!local) local = mac;
  }
  return local;
}

std::string format_mac(std::uint64_t node) {
  if (node & kMulticastBit) return "";
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", unsigned(node >> 40 & 0xff),
                unsigned(node >> 32 & 0xff), unsigned(node >> 24 & 0xff), unsigned(node >> 16 & 0xff),
                unsigned(node >> 8 & 0xff), unsigned(node & 0xff));
  return buf;
}

std::string device_mac() {
  try {
    auto node = node_id();
    // With no interface address the node would be a random multicast value, which reads as "".
    return node ? format_mac(*node) : "";
  } catch (...) {
    return "";
  }
}

}  // namespace core::device
