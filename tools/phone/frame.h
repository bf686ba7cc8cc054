// The audio frame every link carries: a 4-byte big-endian sequence number,
// 4 bytes the host does not read, then the payload (one Opus packet, or
// 16-bit little-endian PCM samples).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorvel::phone {

inline constexpr std::size_t kFrameHeaderSize = 8;
// Largest packet the host takes in one datagram or one USB record.
inline constexpr std::size_t kMaxPacket = 4096;

// Builds one frame. The simulator fills the host-ignored word with the
// position of the frame's first sample in the sent signal (its low 32 bits,
// big-endian), which lets a capturing test line frames up with the signal.
std::vector<std::uint8_t> build_frame(std::uint32_t sequence, std::uint32_t sample_position,
                                      std::span<const std::uint8_t> payload);

}  // namespace quorvel::phone
