// The hardware address of this computer, which the page attaches to its upload requests so that
// uploads can be attributed to a machine. Tracking only: an empty answer is always acceptable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace core::device {

// The address as six lower-case hex octets joined by ":" (0a:1b:2c:3d:4e:5f), or "" when no
// interface has a usable one. Never throws.
std::string device_mac();

// The 48-bit node identifier of the interfaces under `net_dir` (/sys/class/net layout): the first
// universally administered address in name order, else the first locally administered one;
// loopback and all-zero addresses are passed over. nullopt when none.
std::optional<std::uint64_t> node_id(const std::string& net_dir = "/sys/class/net");

// The text form of a node identifier; "" when its multicast bit (bit 40) is set.
std::string format_mac(std::uint64_t node);

}  // namespace core::device
