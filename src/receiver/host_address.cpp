#include "receiver/host_address.h"

#include <algorithm>

#include "platform/mdns/network_interfaces.h"
#include "platform/net/socket.h"

namespace quorvel {

namespace {

constexpr const char* kLoopback = "127.0.0.1";
// Any address outside the local network serves: the route to it is the one
// phones on the LAN can reach us by. Connecting a UDP socket only asks the
// kernel for that route; no packet leaves.
constexpr const char* kProbeTarget = "1.1.1.1";
constexpr std::uint16_t kProbePort = 80;

}  // namespace

std::string host_address(bool usb) {
  if (usb) return kLoopback;
  return net::local_ipv4_toward(kProbeTarget, kProbePort).value_or(kLoopback);
}

std::vector<std::string> reachable_addresses() {
  std::vector<std::string> out{host_address(false)};
  std::vector<std::string> link_local;
  auto interfaces = mdns::read_network_interfaces();
  if (!interfaces) return out;
  for (const mdns::NetworkInterface& interface : *interfaces) {
    for (const mdns::Ipv4Address& own : interface.ipv4) {
      const auto& a = own.address;
      std::string text = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                         std::to_string(a[2]) + "." + std::to_string(a[3]);
      if (a[0] == 127 || std::find(out.begin(), out.end(), text) != out.end()) continue;
      (a[0] == 169 && a[1] == 254 ? link_local : out).push_back(std::move(text));
    }
  }
  // The loopback fallback of host_address is no place to send a phone to
  // when the machine has others.
  if (out.size() > 1 && out.front() == kLoopback) out.erase(out.begin());
  out.insert(out.end(), link_local.begin(), link_local.end());
  return out;
}

}  // namespace quorvel
