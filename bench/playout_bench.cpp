// The two hot calls of the playout buffer: one device buffer filled by the
// audio thread, one decoded block pushed by the worker.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "receiver/playout_buffer.h"

namespace {

using quorvel::PlayoutBuffer;

// One fill of 480 stereo frames (10 ms at 48 kHz), with enough queued that
// every frame plays a sample. Refilled outside the timing.
template <class Sample>
void BM_FillFrames480Stereo(benchmark::State& state) {
  auto buffer = PlayoutBuffer::create(40, 48000);
  std::vector<float> block(48000, 0.25f);
  std::vector<Sample> out(960);
  buffer->push_samples(block);
  for (auto _ : state) {
    if (buffer->queued() < 480) {
      state.PauseTiming();
      buffer->push_samples(block);
      state.ResumeTiming();
    }
    buffer->fill_frames(std::span<Sample>(out), 2);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_FillFrames480Stereo<float>)->Name("fill_frames/480x2/F32");
BENCHMARK(BM_FillFrames480Stereo<std::int16_t>)->Name("fill_frames/480x2/I16");
BENCHMARK(BM_FillFrames480Stereo<std::uint16_t>)->Name("fill_frames/480x2/U16");

// One push of 960 samples (20 ms of Opus at 48 kHz) at the default depth.
// Nothing drains it, so every seventh push crosses the limit and cuts back,
// which is what a phone running slightly fast costs at worst.
void BM_PushSamples960(benchmark::State& state) {
  auto buffer = PlayoutBuffer::create(40, 48000);
  std::vector<float> block(960, 0.25f);
  for (auto _ : state) buffer->push_samples(block);
  state.SetItemsProcessed(state.iterations() * 960);
}
BENCHMARK(BM_PushSamples960)->Name("push_samples/960");

}  // namespace
