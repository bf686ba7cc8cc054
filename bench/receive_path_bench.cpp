// Per-packet cost of the whole receive path for one 20 ms Opus packet:
// dispatch_packet -> decode_frame -> (rate conversion) -> push_samples, next
// to plain opus_decode_float of the same packets in the same run. The goal is
// at most 1.15 times the plain decode, with and without rate conversion.
#include <benchmark/benchmark.h>

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "receiver/dispatch.h"
#include "receiver/frame_decoder.h"
#include "receiver/playout_buffer.h"

namespace {

constexpr int kPacketSamples = 960;  // 20 ms at 48 kHz
constexpr int kPackets = 500;        // 10 s of audio

// Something like a voice into a phone: a pitch-varying harmonic source shaped
// into syllables, over a little room noise, at the phone's 64 kb/s.
std::vector<std::vector<std::uint8_t>> encode_voice_like() {
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
  opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64000));
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> pcm(kPacketSamples);
  std::vector<std::vector<std::uint8_t>> packets;
  double phase = 0.0;
  for (int p = 0; p < kPackets; ++p) {
    for (int i = 0; i < kPacketSamples; ++i) {
      const double t = (p * kPacketSamples + i) / 48000.0;
      const double pitch = 140.0 + 25.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
      phase += 2 * std::numbers::pi * pitch / 48000.0;
      double voice = 0.0;
      for (int h = 1; h <= 12; ++h) voice += std::sin(h * phase) / h;
      const double syllables = std::pow(std::max(0.0, std::sin(2 * std::numbers::pi * 3.0 * t)), 2);
      pcm[i] = static_cast<float>(0.25 * syllables * voice) + noise(random);
    }
    std::vector<std::uint8_t> packet(1500);
    const int n = opus_encode_float(encoder, pcm.data(), kPacketSamples, packet.data(),
                                    static_cast<opus_int32>(packet.size()));
    packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    packets.push_back(std::move(packet));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

const std::vector<std::vector<std::uint8_t>>& packets() {
  static const auto all = encode_voice_like();
  return all;
}

// The packets as unsealed frames with consecutive sequence numbers.
std::vector<std::vector<std::uint8_t>> frames() {
  std::vector<std::vector<std::uint8_t>> out;
  std::uint32_t seq = 0;
  for (const auto& packet : packets()) {
    std::vector<std::uint8_t> frame = {static_cast<std::uint8_t>(seq >> 24),
                                       static_cast<std::uint8_t>(seq >> 16),
                                       static_cast<std::uint8_t>(seq >> 8),
                                       static_cast<std::uint8_t>(seq),
                                       0,
                                       0,
                                       0,
                                       0};
    frame.insert(frame.end(), packet.begin(), packet.end());
    out.push_back(std::move(frame));
    ++seq;
  }
  return out;
}

void BM_PlainOpusDecode(benchmark::State& state) {
  const auto& all = packets();
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  std::vector<float> scratch(quorvel::kScratchSamples);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& packet = all[i];
    const int n = opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()),
                                    scratch.data(), static_cast<int>(scratch.size()), 0);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(scratch.data());
    if (++i == all.size()) i = 0;
  }
  opus_decoder_destroy(decoder);
  state.SetItemsProcessed(state.iterations());
}

void BM_ReceivePath(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto all = frames();
  // The run's buffer at the default 40 ms; with nobody playing, its cut-back
  // keeps it bounded, as a device that stalls would.
  auto buffer = quorvel::PlayoutBuffer::create(40, rate);
  auto decoder = quorvel::FrameDecoder::create(quorvel::EventSink(), buffer, false, rate);
  if (!decoder) {
    state.SkipWithError(decoder.error().c_str());
    return;
  }
  std::vector<float> scratch(quorvel::kScratchSamples, 0.0f);
  std::size_t i = 0;
  for (auto _ : state) {
    quorvel::dispatch_packet(nullptr, all[i], **decoder, scratch);
    if (++i == all.size()) i = 0;
  }
  benchmark::DoNotOptimize(buffer->queued());
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainOpusDecode)->MinTime(2.0);
BENCHMARK(BM_ReceivePath)->Arg(48000)->Arg(44100)->MinTime(2.0);

}  // namespace
