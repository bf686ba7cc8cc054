// Per-packet cost of the whole receive path for one 20 ms Opus packet:
// dispatch_packet -> decode_frame -> (rate conversion) -> push_samples, next
// to plain opus_decode_float of the same packets in the same run. The goal is
// at most 1.15 times the plain decode, with and without rate conversion;
// BM_SteeredCostRatio measures it as a run lives it. With the voice clean-up
// (noise suppression and gain control) on, BM_CleanedCostRatio, the goal is
// 1.5 times.
#include <benchmark/benchmark.h>

#include <opus/opus.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "receiver/dispatch.h"
#include "receiver/frame_decoder.h"
#include "receiver/playout_buffer.h"
#include "receiver/resampler.h"
#include "voice_packets.h"

namespace {

constexpr int kPacketSamples = quorvel::bench::kVoicePacketSamples;

const std::vector<std::vector<std::uint8_t>>& packets() {
  return quorvel::bench::voice_opus_packets();
}

std::vector<std::vector<std::uint8_t>> frames() {
  return quorvel::bench::voice_opus_frames();
}

// The packets repeat, their numbers must not: a repeated number is a
// replay and would be dropped before any decoding.
void renumber(std::vector<std::uint8_t>& frame, std::uint32_t seq) {
  frame[0] = static_cast<std::uint8_t>(seq >> 24);
  frame[1] = static_cast<std::uint8_t>(seq >> 16);
  frame[2] = static_cast<std::uint8_t>(seq >> 8);
  frame[3] = static_cast<std::uint8_t>(seq);
}

// Plain opus_decode_float of the packets, one after another: the measure
// the receive path is held to.
class PlainDecode {
 public:
  PlainDecode()
      : decoder_(opus_decoder_create(48000, 1, &error_), opus_decoder_destroy),
        scratch_(quorvel::kScratchSamples) {}

  void packet() {
    const auto& packet = packets()[i_];
    const int n =
        opus_decode_float(decoder_.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                          scratch_.data(), static_cast<int>(scratch_.size()), 0);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(scratch_.data());
    if (++i_ == packets().size()) i_ = 0;
  }

 private:
  int error_ = 0;
  std::unique_ptr<OpusDecoder, decltype(&opus_decoder_destroy)> decoder_;
  std::vector<float> scratch_;
  std::size_t i_ = 0;
};

void BM_PlainOpusDecode(benchmark::State& state) {
  PlainDecode plain;
  for (auto _ : state) plain.packet();
  state.SetItemsProcessed(state.iterations());
}

void BM_ReceivePath(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  auto all = frames();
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
  std::uint32_t seq = 0;
  for (auto _ : state) {
    auto& frame = all[i];
    renumber(frame, seq++);
    quorvel::dispatch_packet(nullptr, frame, **decoder, scratch);
    if (++i == all.size()) i = 0;
  }
  benchmark::DoNotOptimize(buffer->queued());
  state.SetItemsProcessed(state.iterations());
}

// The rate conversion alone, for one packet's 960 samples: the precomputed
// table at the usual device rates, libspeexdsp for an odd one (47999).
void BM_Resample(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  auto resampler = quorvel::Resampler::create(48000, rate, kPacketSamples);
  if (!resampler) {
    state.SkipWithError(resampler.error().c_str());
    return;
  }
  std::vector<float> block(kPacketSamples);
  for (std::size_t i = 0; i < block.size(); ++i) {
    block[i] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 *
                                                  static_cast<double>(i) / 48000.0));
  }
  for (auto _ : state) {
    const auto out = resampler->process(block);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(resampler->uses_table() ? "table" : "libspeexdsp");
}

// The drift-following converter with a correction in place: every output
// takes the nearest of at least 4096 phases.
void BM_ResampleDrift(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  auto resampler = quorvel::Resampler::create(48000, rate, kPacketSamples, true);
  if (!resampler) {
    state.SkipWithError(resampler.error().c_str());
    return;
  }
  resampler->set_correction(0.0003);
  std::vector<float> block(kPacketSamples, 0.25f);
  for (auto _ : state) {
    const auto out = resampler->process(block);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The receive path as a run lives it: a device drains the buffer at its
// rate while the phone's clock runs 300 ppm fast, on a clock that advances
// 20 ms per packet, so the drift controller steers and the converter runs
// with a correction at 48000 Hz too. The drain (a copy out of the buffer,
// the device's share of the work) is timed with it.
class SteeredPath {
 public:
  explicit SteeredPath(std::uint32_t rate, quorvel::VoiceChoice voice = {})
      : frames_(frames()),
        buffer_(quorvel::PlayoutBuffer::create(40, rate, quorvel::max_pushed_block(false, rate))),
        decoder_(quorvel::FrameDecoder::create(
            quorvel::EventSink(), buffer_, false, rate, [this] { return now_; }, voice)),
        scratch_(quorvel::kScratchSamples, 0.0f),
        per_packet_(rate * 0.020 * (1.0 - 300e-6)),
        device_(static_cast<std::size_t>(per_packet_) + 1) {}

  const char* error() const { return decoder_ ? nullptr : decoder_.error().c_str(); }

  void packet() {
    auto& frame = frames_[i_];
    renumber(frame, seq_++);
    quorvel::dispatch_packet(nullptr, frame, **decoder_, scratch_);
    // The device's share of one packet, 300 ppm short of what arrives.
    owed_ += per_packet_;
    const auto take = static_cast<std::size_t>(owed_);
    owed_ -= static_cast<double>(take);
    buffer_->fill_frames(std::span<float>(device_).first(take), 1);
    now_ += std::chrono::milliseconds(20);
    if (++i_ == frames_.size()) i_ = 0;
  }

  quorvel::PlayoutBuffer::Counts counts() const { return buffer_->counts(); }

 private:
  std::vector<std::vector<std::uint8_t>> frames_;
  std::shared_ptr<quorvel::PlayoutBuffer> buffer_;
  std::chrono::steady_clock::time_point now_ =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  quorvel::Result<std::unique_ptr<quorvel::FrameDecoder>> decoder_;
  std::vector<float> scratch_;
  double per_packet_;
  std::vector<float> device_;
  double owed_ = 0;
  std::size_t i_ = 0;
  std::uint32_t seq_ = 0;
};

void BM_ReceivePathSteered(benchmark::State& state) {
  SteeredPath path(static_cast<std::uint32_t>(state.range(0)));
  if (path.error()) {
    state.SkipWithError(path.error());
    return;
  }
  for (auto _ : state) path.packet();
  const auto counts = path.counts();
  state.counters["underruns"] = static_cast<double>(counts.underruns);
  state.counters["cutbacks"] = static_cast<double>(counts.cutbacks);
  state.SetItemsProcessed(state.iterations());
}

// The cost goal itself: the steered receive path over plain decoding of
// the same packets. On a shared machine both speeds wander by more than the
// difference being measured, so each round times 50 packets of one right
// after 50 of the other, and the ratio reported is the median of the
// rounds' ratios.
void cost_ratio(benchmark::State& state, quorvel::VoiceChoice voice) {
  using Clock = std::chrono::steady_clock;
  SteeredPath path(static_cast<std::uint32_t>(state.range(0)), voice);
  if (path.error()) {
    state.SkipWithError(path.error());
    return;
  }
  PlainDecode plain;
  constexpr int kRound = 50;
  std::vector<double> ratios;
  std::vector<double> plain_us;
  std::vector<double> path_us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int k = 0; k < kRound; ++k) plain.packet();
    const auto t1 = Clock::now();
    for (int k = 0; k < kRound; ++k) path.packet();
    const auto t2 = Clock::now();
    const double a = std::chrono::duration<double, std::micro>(t1 - t0).count() / kRound;
    const double b = std::chrono::duration<double, std::micro>(t2 - t1).count() / kRound;
    plain_us.push_back(a);
    path_us.push_back(b);
    ratios.push_back(b / a);
  }
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["ratio"] = median(ratios);
  state.counters["plain_us"] = median(plain_us);
  state.counters["path_us"] = median(path_us);
}

void BM_SteeredCostRatio(benchmark::State& state) {
  cost_ratio(state, {});
}

void BM_CleanedCostRatio(benchmark::State& state) {
  cost_ratio(state, {true, true});
}

BENCHMARK(BM_PlainOpusDecode)->MinTime(2.0);
BENCHMARK(BM_ResampleDrift)->Arg(48000)->Arg(44100);
BENCHMARK(BM_Resample)->Arg(44100)->Arg(96000)->Arg(16000)->Arg(47999);
BENCHMARK(BM_ReceivePath)->Arg(48000)->Arg(44100)->MinTime(2.0);
BENCHMARK(BM_ReceivePathSteered)->Arg(48000)->Arg(44100)->MinTime(2.0);
BENCHMARK(BM_SteeredCostRatio)->Arg(48000)->Arg(44100)->MinTime(3.0);
BENCHMARK(BM_CleanedCostRatio)->Arg(48000)->Arg(44100)->MinTime(3.0);

}  // namespace
