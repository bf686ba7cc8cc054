// The Opus packets every receive-path benchmark runs over, so that their
// figures compare.
#pragma once

#include <cstdint>
#include <vector>

namespace quorvel::bench {

inline constexpr int kVoicePacketSamples = 960;  // 20 ms at 48 kHz

// 10 s of something like a voice into a phone (a pitch-varying harmonic
// source shaped into syllables, over a little room noise), encoded as 20 ms
// Opus packets at the phone's 64 kb/s. Payloads only, made once.
const std::vector<std::vector<std::uint8_t>>& voice_opus_packets();

// The same packets as frames: 4-byte big-endian sequence numbers counting
// from 0, 4 unread bytes, then the payload.
std::vector<std::vector<std::uint8_t>> voice_opus_frames();

}  // namespace quorvel::bench
