// What both transports hand each received packet to.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace quorvel {

// Called on the worker thread with one packet (a datagram, or the body of one
// USB stream record); the bytes are valid only during the call.
using PacketHandler = std::function<void(std::span<const std::uint8_t> packet)>;

}  // namespace quorvel
