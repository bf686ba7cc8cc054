// What both transports hand each received packet to.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace quorvel {

// Called on the worker thread with one packet (a datagram, or the body of one
// USB stream record); the bytes are valid only during the call.
using PacketHandler = std::function<void(std::span<const std::uint8_t> packet)>;

// The same with the sender's address ("192.168.1.31").
using SourcedPacketHandler =
    std::function<void(std::span<const std::uint8_t> packet, const std::string& source)>;

// Called on the worker thread after every wait of a transport (at least
// every 200 ms while the run goes on), packets or none.
using PollHandler = std::function<void()>;

}  // namespace quorvel
