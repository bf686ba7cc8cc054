#include "receiver/receiver_stats.h"

#include <cmath>

namespace quorvel {
namespace {

// A tenth is finer than any of these can be read; more digits would only
// make the headless lines longer.
double tenth(double value) {
  const double rounded = std::round(value * 10.0) / 10.0;
  return rounded == 0.0 ? 0.0 : rounded;  // never "-0"
}

}  // namespace

nlohmann::json stats_payload(const ReceiverStats& stats) {
  return {
      {"depth_ms", tenth(stats.depth_ms)},
      {"target_ms", tenth(stats.target_ms)},
      {"drift_ppm", tenth(stats.drift_ppm)},
      {"correction_ppm", tenth(stats.correction_ppm)},
      {"packets", stats.packets},
      {"concealed", stats.concealed},
      {"late", stats.late},
      {"dropped", stats.dropped},
      {"underruns", stats.underruns},
      {"cutbacks", stats.cutbacks},
      {"device_gaps", stats.device_gaps},
  };
}

}  // namespace quorvel
