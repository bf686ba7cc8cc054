// The host's network interfaces that multicast DNS can use, and their
// addresses.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvel::mdns {

using Ipv4Bytes = std::array<std::uint8_t, 4>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

struct Ipv4Address {
  Ipv4Bytes address{};
  Ipv4Bytes netmask{};
  bool operator==(const Ipv4Address&) const = default;
  auto operator<=>(const Ipv4Address&) const = default;
};

struct NetworkInterface {
  unsigned index = 0;
  std::string name;
  std::vector<Ipv4Address> ipv4;  // sorted
  std::vector<Ipv6Bytes> ipv6;    // sorted
  bool operator==(const NetworkInterface&) const = default;
};

// Interfaces that are up, able to multicast, not loopback and hold at least
// one IPv4 address (the responder speaks mDNS over IPv4 only; it still
// publishes the IPv6 addresses of those interfaces). Sorted by index.
Result<std::vector<NetworkInterface>> read_network_interfaces();

// True when `address` lies in one of the IPv4 subnets of `interface`.
bool on_link(const NetworkInterface& interface, const Ipv4Bytes& address);

}  // namespace quorvel::mdns
