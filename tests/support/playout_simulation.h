// The playout under simulated clocks: a sender whose clock runs off the
// sound card's, a network with jitter, late packets, loss and a stall, and a
// device that takes fixed-size buffers on its own clock, holds one of them
// ahead and may stall. Everything runs on simulated time, so an hour of
// playout takes a fraction of a second and every run is the same.
//
// The real PlayoutBuffer and DriftController are used, coupled as the frame
// decoder and the output stream couple them (the device tells what it holds
// before each fill; DriftController::follow after each packet); the
// converter is modelled by its output count alone (the ratio times the
// correction, with its fractional position kept), since its sound is tested
// on its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::testing {

struct PlayoutScenario {
  double ppm = 0;            // the sender's clock against the card's
  double ramp_ppm = 0;       // added linearly over the run
  double device_ppm = 0;     // the card's clock against the monotonic clock
  double jitter_ms = 20;     // uniform extra delay, 0..jitter
  double late_share = 0.01;  // packets 40 ms later still
  double loss_share = 0.005;
  double stall_at = -1;  // seconds; the network holds 300 ms of packets
  // Every device_stall_every seconds the device's callbacks stop for
  // device_stall_ms (a stall of the machine) and then catch up. The card
  // plays on from what it holds; what it lacks it plays as silence of its
  // own, after which it plays the rest that much later.
  double device_stall_every = 0;
  double device_stall_ms = 0;
  double device_stall_first = 0;  // when the first one comes, in seconds
  // Whether the device tells what it holds before each fill.
  bool device_tells = true;
  std::size_t callback_frames = 480;
  std::uint32_t device_rate = 48000;
  double seconds = 60;
  std::uint32_t latency_ms = 40;
  bool controlled = true;
  std::uint32_t seed = 1;
};

struct PlayoutOutcome {
  std::uint64_t underruns = 0;
  std::uint64_t cutbacks = 0;
  std::uint64_t device_gaps = 0;
  // Safety rules that fired later than `settled` seconds, outside the
  // network stall's own events.
  std::uint64_t late_events = 0;
  // After `settled` seconds, outside the network stall's recovery, by the
  // controller's once-a-second figures:
  double worst_depth_error_ms = 0;   // the second's mean depth against the target
  double correction_spread_ppm = 0;  // the farthest correction from their mean
  double worst_drift_error_ppm = 0;  // the estimate against the truth
  // The estimate's mean over the last 30 s against the truth's.
  double drift_error_ppm = 0;
  // The mean depth (the controller's readings) over the run, in ms.
  double mean_depth_ms = 0;
  // The controller's lowest and highest second, in ms, over the run and
  // after `settled`.
  double lowest_depth_ms = 1e9;
  double highest_depth_ms = 0;
  double lowest_settled_depth_ms = 1e9;
};

PlayoutOutcome simulate_playout(const PlayoutScenario& s, double settled);

}  // namespace quorvel::testing
