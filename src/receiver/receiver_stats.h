// What a run reports about its playout once a second ("receiver-stats"):
// how deep the queue is, how the clocks differ, and what the network and
// the safety rules did since the run started.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace quorvel {

struct ReceiverStats {
  double depth_ms = 0;          // queued audio, the mean of the last second
  double target_ms = 0;         // the playout buffer's target
  double drift_ppm = 0;         // the phone's clock against the card's (+: fast)
  double correction_ppm = 0;    // the rate correction now applied
  std::uint64_t packets = 0;    // frames decoded
  std::uint64_t concealed = 0;  // missing packets filled in
  std::uint64_t late = 0;       // late or duplicate frames, not played
  std::uint64_t dropped = 0;    // packets that did not open or decode
  std::uint64_t underruns = 0;
  std::uint64_t cutbacks = 0;
  std::uint64_t device_gaps = 0;  // the device ran out (a stall) and the queue caught up
};

// The event's payload: an object with the fields above under the same
// names; the four measures rounded to a tenth.
nlohmann::json stats_payload(const ReceiverStats& stats);

}  // namespace quorvel
