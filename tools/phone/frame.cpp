/*
 * Builds a frame in one buffer sized up front: two 32-bit words, then a copy of the payload.
 */
#include "frame.h"

namespace quorvel::phone {
namespace {

// Shifting gives big-endian on any machine: 0x01020304 is stored as 01 02 03 04.
void put_be32(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

}  // namespace

std::vector<std::uint8_t> build_frame(std::uint32_t sequence, std::uint32_t sample_position,
                                      std::span<const std::uint8_t> payload) {
  // An empty payload still yields the 8 header bytes.
  std::vector<std::uint8_t> frame(kFrameHeaderSize + payload.size());
  put_be32(frame.data(), sequence);
  put_be32(frame.data() + 4, sample_position);
  std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderSize);
  return frame;
}

}  // namespace quorvel::phone
