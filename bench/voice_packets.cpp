/*
 * Synthesises a signal and runs it through one Opus encoder, whose state carries over, so the
 * packets belong in order. The first request encodes and caches the payloads; later ones reuse
 * them. Framing copies each cached payload behind an 8-byte header, so callers may alter their
 * frames without touching the cache.
 */
#include "voice_packets.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>

namespace quorvel::bench {
namespace {

constexpr int kPackets = 500;

struct EncoderDeleter {
  void operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }
};

std::vector<std::vector<std::uint8_t>> encode_voice_like() {
  int error = 0;
  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder(
      opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error));
  std::vector<std::vector<std::uint8_t>> packets;
  // Without an encoder the list stays empty, and so do the frames built from it.
  if (!encoder) return packets;
  opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(64000));
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> pcm(kVoicePacketSamples);
  double phase = 0.0;
  for (int p = 0; p < kPackets; ++p) {
    for (int i = 0; i < kVoicePacketSamples; ++i) {
      const double t = (p * kVoicePacketSamples + i) / 48000.0;
      const double pitch = 140.0 + 25.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
      // Summing per-sample steps keeps the wave continuous while the pitch moves between 115 and
      // 165 Hz.
      phase += 2 * std::numbers::pi * pitch / 48000.0;
      double voice = 0.0;
      for (int h = 1; h <= 12; ++h) voice += std::sin(h * phase) / h;
      // Clipping the negative half-waves leaves three bursts a second, with only noise between
      // them.
      const double syllables = std::pow(std::max(0.0, std::sin(2 * std::numbers::pi * 3.0 * t)), 2);
      pcm[i] = static_cast<float>(0.25 * syllables * voice) + noise(random);
    }
    std::vector<std::uint8_t> packet(1500);
    const int n = opus_encode_float(encoder.get(), pcm.data(), kVoicePacketSamples, packet.data(),
                                    static_cast<opus_int32>(packet.size()));
    // A failed encode leaves an empty packet, so the count stays at 500.
    packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    packets.push_back(std::move(packet));
  }
  return packets;
}

}  // namespace

const std::vector<std::vector<std::uint8_t>>& voice_opus_packets() {
  static const auto all = encode_voice_like();
  return all;
}

std::vector<std::vector<std::uint8_t>> voice_opus_frames() {
  std::vector<std::vector<std::uint8_t>> frames;
  std::uint32_t seq = 0;
  for (const auto& payload : voice_opus_packets()) {
    // For example, seq 258 becomes the bytes 0, 0, 1, 2.
    std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(seq >> 24),
                                       static_cast<std::uint8_t>(seq >> 16),
                                       static_cast<std::uint8_t>(seq >> 8),
                                       static_cast<std::uint8_t>(seq),
                                       0,
                                       0,
                                       0,
                                       0};
    frame.insert(frame.end(), payload.begin(), payload.end());
    frames.push_back(std::move(frame));
    ++seq;
  }
  return frames;
}

}  // namespace quorvel::bench
