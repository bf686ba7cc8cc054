// One run of the simulated phone: builds the sound, the codec, the seal,
// the network and the link from the options, then sends frame after frame
// in real time until the sound ends or `stop` is set.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "common/stop_flag.h"
#include "network_sim.h"
#include "options.h"

namespace quorvel::phone {

struct RunSummary {
  NetworkCounters network;
  std::uint64_t packets_sent = 0;
  std::uint64_t bytes_sent = 0;  // packet bytes, without USB length prefixes
  double seconds = 0;
  bool stopped = false;            // `stop` ended it early
  bool closed_mid_frame = false;   // the stream was cut on purpose
  std::string broken_after_fault;  // the host dropped the stream after a bad length: why
  // The frame clock: frame i was due to leave at started + i * frame_interval
  // (the phone's audio clock; a late wake-up of this process is part of the
  // latency a phone would add too).
  Clock::time_point started;
  std::chrono::duration<double> frame_interval{0};
};

// Sets up everything first: an error in the options' files, link or
// destination comes back before anything is sent. `announce` receives the
// start line. Sending failures come back as errors, with `summary` filled
// in up to that point.
Status run_phone(const PhoneOptions& options, const StopFlag& stop,
                 void (*announce)(const std::string& line), RunSummary& summary);

// "150 frames in 3.00 s: 120 packets sent, 30 dropped, ..." for the end.
std::string summary_line(const RunSummary& summary);

}  // namespace quorvel::phone
