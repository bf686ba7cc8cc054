// The WiFi transport: UDP datagrams on one port.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "common/stop_flag.h"
#include "receiver/transport.h"

namespace quorvel {

inline constexpr std::size_t kMaxPacketBytes = 4096;

// Binds `port` on every address of both stacks (one IPv6 socket that also
// takes IPv4; IPv4 alone where the kernel has IPv6 off; failure: the
// system's error text, e.g. when another program holds the port), then
// hands every
// datagram of at most 4096 bytes to `on_packet`, whoever sent it. Longer
// datagrams are dropped. Checks `stop` at least every 200 ms and returns
// success once it is set; any receive error other than a time-out returns
// its system text. The socket is closed on every way out.
Status run_udp(std::uint16_t port, const StopFlag& stop, const PacketHandler& on_packet);

// The same, handing each datagram's sender with it and calling `on_poll`
// after every wait.
Status run_udp(std::uint16_t port, const StopFlag& stop, const SourcedPacketHandler& on_packet,
               const PollHandler& on_poll);

}  // namespace quorvel
