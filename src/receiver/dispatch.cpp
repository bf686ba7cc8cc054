#include "receiver/dispatch.h"

namespace quorvel {
namespace {

constexpr std::size_t kNonceBytes = 12;

}  // namespace

void dispatch_packet(const PacketCipher* cipher, std::span<const std::uint8_t> packet,
                     FrameDecoder& decoder, std::span<float> scratch, ReceptionHints* hints) {
  if (cipher == nullptr) {
    if (hints != nullptr) hints->inspect_frame(packet);
    decode_frame(decoder, packet, scratch);
    return;
  }
  const auto plaintext = packet.size() > kNonceBytes ? cipher->open(packet) : std::nullopt;
  if (!plaintext) {
    if (hints != nullptr) hints->inspect_sealed(packet);
    decoder.dropped();
    return;
  }
  if (hints != nullptr) hints->inspect_opened(*plaintext);
  decode_frame(decoder, *plaintext, scratch);
}

}  // namespace quorvel
