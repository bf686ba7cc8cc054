/*
 * Turns a stats snapshot into a JSON object, passing the measured doubles through one rounding
 * helper and the counters unchanged.
 */
#include "receiver/playout_stats.h"

#include <cmath>

namespace quorvel {
namespace {

// NaN and infinity become 0, since JSON has no such numbers; 41.26 gives 413 / 10 = 41.3.
double tenths(double value) {
  return std::isfinite(value) ? std::round(value * 10.0) / 10.0 : 0.0;
}

}  // namespace

// Every inner list is a pair starting with a string, so the library builds an object, not an
// array.
nlohmann::json to_json(const PlayoutStats& stats) {
  return {{"depth_ms", tenths(stats.depth_ms)},
          {"target_ms", tenths(stats.target_ms)},
          {"drift_ppm", tenths(stats.drift_ppm)},
          {"correction_ppm", tenths(stats.correction_ppm)},
          {"concealed", stats.concealed},
          {"late_or_duplicate", stats.late_or_duplicate},
          {"dropped", stats.dropped},
          {"underruns", stats.underruns},
          {"cutbacks", stats.cutbacks}};
}

}  // namespace quorvel
