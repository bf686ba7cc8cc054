// Recording what a PulseAudio sink plays, for tests that check audio output
// against the real server (the one PULSE_SERVER names).
//
//   auto capture = PulseCapture::start("cable_input.monitor", 44100, 2);
//   ASSERT_TRUE(capture.ok()) << capture.error();
//   ... play something into cable_input ...
//   (*capture)->wait_until([](std::span<const float> s) { return s.size() > 4410; }, 10s);
//   std::vector<float> samples = (*capture)->samples();
//
// Samples are interleaved 32-bit floats at the rate and channel count asked
// for; pass the sink's own rate and channels so that the server converts
// nothing but the sample type (s16 value v reads as exactly v / 32768, float
// samples read back unchanged). Recording runs on a background thread in
// fragments of about 10 ms.
#pragma once

#include <pulse/simple.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"

namespace quorvel::testing {

class PulseCapture {
 public:
  // Starts recording `source` (a sink "x" has the monitor source
  // "x.monitor") and returns once data flows. An idle null sink runs with a
  // long buffer, so its monitor can take about two seconds to deliver the
  // first fragment; start() waits up to `warmup_timeout` for it. Everything
  // received from the first fragment on is kept.
  static Result<std::unique_ptr<PulseCapture>> start(
      const std::string& source, std::uint32_t rate, std::uint16_t channels,
      std::chrono::milliseconds warmup_timeout = std::chrono::seconds(15));

  // Stops recording and joins the thread.
  ~PulseCapture();
  PulseCapture(const PulseCapture&) = delete;
  PulseCapture& operator=(const PulseCapture&) = delete;

  // Waits until `done` holds for everything captured so far (checked after
  // every fragment) or `timeout` passes or recording fails. Returns whether
  // it held. `done` runs with the capture's lock held.
  bool wait_until(const std::function<bool(std::span<const float>)>& done,
                  std::chrono::milliseconds timeout);

  // A copy of everything captured so far.
  std::vector<float> samples() const;
  // Forgets everything captured so far.
  void clear();
  // Empty while recording works; the reason once it has failed (for
  // example the source went away).
  std::string failure() const;

  std::uint16_t channels() const { return channels_; }
  std::uint32_t rate() const { return rate_; }

 private:
  PulseCapture(pa_simple* stream, std::uint32_t rate, std::uint16_t channels);
  void run();

  pa_simple* stream_;
  const std::uint32_t rate_;
  const std::uint16_t channels_;
  std::thread thread_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<float> samples_;
  bool flowing_ = false;
  bool stop_ = false;
  std::string failure_;
};

}  // namespace quorvel::testing
