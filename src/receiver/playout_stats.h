// The once-a-second health report of a playing run ("receiver-stats").
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace quorvel {

// Depths in milliseconds of audio at the output rate; counts since the run
// started.
struct PlayoutStats {
  double depth_ms = 0;                  // queued, the last second's mean after each push
  double target_ms = 0;                 // what the drift controller steers it to
  double drift_ppm = 0;                 // the sender's clock against the card's (+: fast)
  double correction_ppm = 0;            // the converter's current ratio correction
  std::uint64_t concealed = 0;          // missing packets filled by concealment
  std::uint64_t late_or_duplicate = 0;  // frames the sequence window turned away
  std::uint64_t dropped = 0;            // missing packets not concealed, payloads rejected
  std::uint64_t underruns = 0;
  std::uint64_t cutbacks = 0;
};

// {"depth_ms":41.2,"target_ms":40,"drift_ppm":38.4,"correction_ppm":37.9,
//  "concealed":3,"late_or_duplicate":1,"dropped":0,"underruns":0,"cutbacks":0};
// the real numbers rounded to one decimal.
nlohmann::json to_json(const PlayoutStats& stats);

}  // namespace quorvel
