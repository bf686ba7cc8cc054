// The arithmetic of a latency measurement: where the clicks go, where they
// are heard in a recording, which sent click each heard one was, and the
// figures over all of them. No sound server here: the recording comes in
// with the times its samples were heard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "network_sim.h"

namespace quorvel::phone {

// Clicks sit on frame boundaries, so that a click leaves when its frame
// does. The first comes after a second of silence, in which the host's
// playout has settled; then one every half second or the nearest whole
// number of frames.
struct ClickPlan {
  std::uint64_t first_frame = 0;
  std::uint64_t every_frames = 1;
};
ClickPlan plan_clicks(double frame_ms);

// When the samples of a recording were heard: sample `index` at `heard`.
struct HeardMark {
  std::uint64_t index = 0;
  Clock::time_point heard;
};

// One channel of what a source played, with marks taken while it was read.
struct TimedRecording {
  std::uint32_t rate = 0;
  std::vector<float> samples;
  std::vector<HeardMark> marks;
};

// The sample index of each click's onset: where it first reaches half of
// its own peak. Clicks are what rises above a quarter of the loudest
// sample; a recording whose loudest sample stays under 0.01 holds none.
std::vector<std::uint64_t> find_click_onsets(std::span<const float> samples, std::uint32_t rate);

// When sample `index` was heard, from the marks around it (their median, so
// that a late read callback does not shift it); nothing without marks.
std::optional<Clock::time_point> heard_at(const TimedRecording& recording, std::uint64_t index);

// Latencies in seconds, one per heard click that could be told apart.
// `sent` and `heard` ascending. The first sound after the first click was
// sent is taken as that click; each later one as the click that the latency
// so far predicts best, within half a click period, so that a lost click or
// a stray sound does not shift the pairing of the rest.
std::vector<double> pair_clicks(std::span<const Clock::time_point> sent,
                                std::span<const Clock::time_point> heard, Clock::duration period);

struct LatencyFigures {
  std::size_t count = 0;
  double median_ms = 0;
  double p95_ms = 0;  // nearest rank
  double worst_ms = 0;
};
std::optional<LatencyFigures> summarise(std::vector<double> latencies_s);

// "added latency over 18 of 18 clicks: median 67.9 ms, 95th percentile
// 69.8 ms, worst 70.3 ms"
std::string figures_text(const LatencyFigures& figures, std::size_t clicks_sent);

}  // namespace quorvel::phone
