// The playout under simulated clocks: a sender whose clock runs off the
// sound card's, a network with jitter, late packets, loss and a stall, and a
// device that takes fixed-size buffers. Everything runs on simulated time, so
// an hour of playout takes a fraction of a second and every run is the same.
//
// The real PlayoutBuffer and DriftController are used, coupled as the frame
// decoder couples them (DriftController::follow after each packet); the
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
  double jitter_ms = 20;     // uniform extra delay, 0..jitter
  double late_share = 0.01;  // packets 40 ms later still
  double loss_share = 0.005;
  double stall_at = -1;  // seconds; the network holds 300 ms of packets
  // When the device takes its first buffer, in seconds after the first
  // packet was sent: a sound server that starts late leaves the queue that
  // much deeper than the target at the start.
  double device_starts_at = 0;
  // At device_gap_at seconds the device plays device_gap_ms of silence of
  // its own without taking from the queue (a sound server whose stream
  // starved while the machine stalled): the queue stands that much higher.
  double device_gap_at = -1;
  double device_gap_ms = 0;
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
  // Safety rules that fired later than `quiet_after` seconds, outside the
  // stall's own events.
  std::uint64_t late_events = 0;
  double worst_depth_error_ms = 0;  // after quiet_after, outside the stall's recovery
  // The estimate's mean over the last 30 s against the truth's.
  double drift_error_ppm = 0;
  // The mean depth (the controller's readings) over the run, in ms.
  double mean_depth_ms = 0;
  // The controller's lowest and highest readings, outside the stall's
  // recovery, in ms.
  double lowest_depth_ms = 1e9;
  double highest_depth_ms = 0;
  // The lowest reading after quiet_after, in ms.
  double lowest_settled_depth_ms = 1e9;
};

PlayoutOutcome simulate_playout(const PlayoutScenario& s, double quiet_after);

}  // namespace quorvel::testing
