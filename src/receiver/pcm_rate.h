// The sample rate of a PCM sender, worked out from how fast its samples come.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace quorvel {

// Raw PCM frames carry no rate. The sender's rate is the number of samples
// that arrive per second, measured over kMeasure of steady arrival and snapped
// to the nearest of kUsualRates (by ratio). A pause longer than kMaxPause
// starts the measurement again, since the samples that did not come would
// read as a lower rate.
//
// The rate is the slope of a least-squares line through (arrival time,
// samples before the frame) over every frame of the measurement, not the
// count between the first and the last: a WiFi burst that holds the first
// or last frames back by 100 ms would move a two-point rate by 7 %, while it
// moves the line through some 75 points by a fraction of that. The closest
// usual rates (22050 and 24000, 44100 and 48000) lie 8.5 % apart, so the
// line must be within about 4 %; 1.5 s of frames is ample for that under
// tens of milliseconds of jitter, and short enough that the wrong pitch of the
// start is soon over.
//
// Single-threaded (the run's worker). Allocates nothing.
class PcmRateEstimate {
 public:
  static constexpr std::uint32_t kUsualRates[] = {8000,  11025, 16000, 22050,
                                                  24000, 32000, 44100, 48000};
  static constexpr std::chrono::milliseconds kMeasure{1500};
  static constexpr std::chrono::milliseconds kMaxPause{250};

  using TimePoint = std::chrono::steady_clock::time_point;

  // Counts one frame of `samples` samples that arrived at `now`. Gives the
  // snapped rate once, when the measurement is complete; nothing before and
  // after.
  std::optional<std::uint32_t> add(std::size_t samples, TimePoint now);

  // The usual rate nearest to `measured` Hz.
  static std::uint32_t snap(double measured);

 private:
  bool started_ = false;
  bool done_ = false;
  TimePoint first_{};
  TimePoint last_{};
  // The running sums of the line fit: x is seconds since the first frame, y
  // the samples that came before the frame.
  double n_ = 0, sum_x_ = 0, sum_y_ = 0, sum_xx_ = 0, sum_xy_ = 0;
  std::uint64_t samples_ = 0;
};

}  // namespace quorvel
