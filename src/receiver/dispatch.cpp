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
  if (packet.size() <= kNonceBytes) return;
  const auto plaintext = cipher->open(packet);
  if (!plaintext) return;
  decode_frame(decoder, *plaintext, scratch);
}

}  // namespace quorvel
