#include "receiver/host_address.h"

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

}  // namespace quorvel
