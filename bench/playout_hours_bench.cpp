// An hour of playout per run, on the simulated clocks and network of the
// playout simulation: how often the safety rules fire (underruns, cut-backs)
// with and without the drift controller, and how far the depth strays.
// The figures are counters; the time is only the simulation's own.
//
//   quorvel_bench --benchmark_filter=PlayoutHour
// Args: ppm, controlled (0/1), late packets (per mille 40 ms late).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "support/playout_simulation.h"

namespace {

void BM_PlayoutHour(benchmark::State& state) {
  quorvel::testing::PlayoutScenario s;
  s.ppm = static_cast<double>(state.range(0));
  s.controlled = state.range(1) != 0;
  s.late_share = static_cast<double>(state.range(2)) / 1000.0;
  s.seconds = 3600;
  quorvel::testing::PlayoutOutcome o;
  for (auto _ : state) o = quorvel::testing::simulate_playout(s, 30.0);
  state.counters["underruns_h"] = static_cast<double>(o.underruns);
  state.counters["cutbacks_h"] = static_cast<double>(o.cutbacks);
  state.counters["worst_depth_err_ms"] = o.worst_depth_error_ms;
  state.counters["mean_depth_ms"] = o.mean_depth_ms;
}

void hours(benchmark::internal::Benchmark* b) {
  for (const int late : {0, 10}) {
    for (const int ppm : {100, -100, 500, -500, 2000, -2000}) {
      for (const int controlled : {0, 1}) b->Args({ppm, controlled, late});
    }
  }
}
BENCHMARK(BM_PlayoutHour)->Apply(hours)->Iterations(1)->Unit(benchmark::kMillisecond);

// The playout's hour at every clock a phone may have within the
// correction's range, on the network and machine of the simulation tests
// (20 ms of jitter, 0.5 % loss, the device stalled 40 ms every 10 s), judged
// from 10 s on (settled_s), when those tests take most runs as settled: the
// few they give longer show here by how much they miss. Args: ppm, device
// request in frames (441 at 44.1 kHz).
// The simulation tests' path for the clock and device request in `state`'s
// arguments.
quorvel::testing::PlayoutScenario jittery_path(const benchmark::State& state, double seconds) {
  quorvel::testing::PlayoutScenario s;
  s.ppm = static_cast<double>(state.range(0));
  s.callback_frames = static_cast<std::size_t>(state.range(1));
  s.device_rate = s.callback_frames == 441 ? 44100 : 48000;
  s.latency_ms = s.callback_frames == 1024 ? 100 : 80;
  s.late_share = 0;
  s.device_stall_every = 10;
  s.device_stall_ms = 40;
  s.device_stall_first = 5;
  s.seconds = seconds;
  return s;
}

void BM_PlayoutClockHour(benchmark::State& state) {
  const quorvel::testing::PlayoutScenario s = jittery_path(state, 3600);
  const double settled = 10.0;
  quorvel::testing::PlayoutOutcome o;
  for (auto _ : state) o = quorvel::testing::simulate_playout(s, settled);
  state.counters["settled_s"] = settled;
  state.counters["late_events"] = static_cast<double>(o.late_events);
  state.counters["depth_err_ms"] = o.worst_depth_error_ms;
  state.counters["spread_ppm"] = o.correction_spread_ppm;
  state.counters["drift_err_ppm"] = o.worst_drift_error_ppm;
}

void clocks(benchmark::internal::Benchmark* b) {
  for (const int ppm : {-4500, -3000, -1000, 0, 1000, 3000, 4500}) {
    for (const int frames : {441, 480, 1024}) b->Args({ppm, frames});
  }
}
BENCHMARK(BM_PlayoutClockHour)->Apply(clocks)->Iterations(1)->Unit(benchmark::kMillisecond);

// How many of 100 paths of the same kind (20 ms of jitter drawn afresh,
// 0.5 % loss, the device stalled 40 ms every 10 s; 40 s each) meet, from
// 10 s on, what the simulation tests hold their paths to: no late event,
// the depth within 3 ms, the correction within 150 ppm of its mean and the
// estimate within 50 ppm. Which criterion a path misses is counted too.
// Args: ppm, device request in frames.
void BM_PlayoutSettledShare(benchmark::State& state) {
  constexpr int kPaths = 100;
  int met = 0;
  int depth = 0;
  int spread = 0;
  int drift = 0;
  int late = 0;
  for (auto _ : state) {
    met = depth = spread = drift = late = 0;
    for (int path = 1; path <= kPaths; ++path) {
      quorvel::testing::PlayoutScenario s = jittery_path(state, 40);
      s.seed = static_cast<std::uint32_t>(1000 + path);
      const auto o = quorvel::testing::simulate_playout(s, 10.0);
      const bool d = o.worst_depth_error_ms <= 3.0;
      const bool c = o.correction_spread_ppm <= 150.0;
      const bool e = o.worst_drift_error_ppm <= 50.0;
      const bool l = o.late_events == 0;
      depth += !d;
      spread += !c;
      drift += !e;
      late += !l;
      met += d && c && e && l;
    }
  }
  state.counters["met_of_100"] = met;
  state.counters["depth_missed"] = depth;
  state.counters["spread_missed"] = spread;
  state.counters["drift_missed"] = drift;
  state.counters["late_missed"] = late;
}
BENCHMARK(BM_PlayoutSettledShare)->Apply(clocks)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
