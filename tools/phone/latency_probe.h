// quorvel-phone --measure-latency: sends clicks to the host as run_phone
// does while recording a PulseAudio source (the monitor of the sink the host
// plays into), and times each click from its sending to its sound. Linux
// only: it records through libpulse.
#pragma once

#include <string>

#include "common/result.h"
#include "common/stop_flag.h"
#include "options.h"
#include "phone_run.h"

namespace quorvel::phone {

// Connects the recording first and waits until the source delivers (an idle
// null sink's monitor takes about two seconds), then sends, then keeps
// recording a while for the last click to come out. Gives the figures line
// (click_timing.h: figures_text); an error when the source cannot be
// recorded, sending fails or no click was heard. `summary` as run_phone
// fills it.
Result<std::string> measure_latency(const PhoneOptions& options, const StopFlag& stop,
                                    void (*announce)(const std::string& line), RunSummary& summary);

}  // namespace quorvel::phone
