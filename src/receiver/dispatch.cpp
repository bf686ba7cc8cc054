/*
 * Decodes one received packet, opening it first when there is a cipher, and tells the decoder
 * about each one it has to drop.
 */
#include "receiver/dispatch.h"

namespace quorvel {
namespace {

constexpr std::size_t kNonceBytes = 12;

}  // namespace

void dispatch_packet(const PacketCipher* cipher, std::span<const std::uint8_t> packet,
                     FrameDecoder& decoder, std::span<float> scratch) {
  if (cipher == nullptr) {
    decode_frame(decoder, packet, scratch);
    return;
  }
  // A 12-byte packet is dropped without calling the cipher; 13 bytes is the shortest it sees.
  const auto plaintext = packet.size() > kNonceBytes ? cipher->open(packet) : std::nullopt;
  if (!plaintext) {
    decoder.dropped();
    return;
  }
  decode_frame(decoder, *plaintext, scratch);
}

}  // namespace quorvel
