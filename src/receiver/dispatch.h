// The per-packet step shared by both transports.
#pragma once

#include <cstdint>
#include <span>

#include "receiver/frame_decoder.h"
#include "receiver/packet_cipher.h"
#include "receiver/reception_hints.h"

namespace quorvel {

// Without a cipher the packet is the frame. With one, packets of 12 bytes or
// fewer and packets that do not open are dropped; the plaintext is decoded.
// `hints`, when given, judges every packet on the way (nothing of its
// handling changes).
void dispatch_packet(const PacketCipher* cipher, std::span<const std::uint8_t> packet,
                     FrameDecoder& decoder, std::span<float> scratch,
                     ReceptionHints* hints = nullptr);

}  // namespace quorvel
