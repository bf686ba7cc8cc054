#include "platform/os/firewall.h"

namespace quorvel {

// Linux desktops have no one firewall with rules a program may read
// (nftables needs root, firewalld and ufw each their own), so the waiting
// hint names the addresses and leaves the firewall out.
std::optional<bool> firewall_blocks_udp(std::uint16_t) {
  return std::nullopt;
}

}  // namespace quorvel
