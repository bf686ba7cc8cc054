// An hour of playout per run, on the simulated clocks and network of the
// playout simulation: how often the safety rules fire (underruns, cut-backs)
// with and without the drift controller, and how far the depth strays.
// The figures are counters; the time is only the simulation's own.
//
//   quorvel_bench --benchmark_filter=PlayoutHour
// Args: ppm, controlled (0/1), late packets (per mille 40 ms late).
#include <benchmark/benchmark.h>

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

}  // namespace
