// Whether the system's firewall lets a phone's datagrams reach us.
#pragma once

#include <cstdint>
#include <optional>

namespace quorvel {

// Windows: true when, on a network profile now active whose firewall is on,
// inbound UDP on `port` is blocked for this program: all inbound traffic is
// blocked, an enabled inbound block rule covers the program (or every
// program) and the port, or the profile blocks by default and no enabled
// inbound allow rule covers both. Read through the firewall's COM interface
// (INetFwPolicy2) on the calling thread; nothing when any of it cannot be
// read. Elsewhere always nothing: no firewall of the system is read.
std::optional<bool> firewall_blocks_udp(std::uint16_t port);

}  // namespace quorvel
