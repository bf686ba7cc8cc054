#include "click_timing.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace quorvel::phone {
namespace {

constexpr double kLeadInSeconds = 1.0;
constexpr double kPeriodSeconds = 0.5;
// Opus smears a click's start over about 2.5 ms (its window overlap); the
// onset is looked for that far back from where it first crossed.
constexpr double kLookBackSeconds = 0.003;
constexpr double kPeakWindowSeconds = 0.005;
// Clicks are half a second apart: whatever follows one within this is its
// tail or an echo of the host's conversion, not the next click.
constexpr double kDeafSeconds = 0.2;
// Marks this far on either side of a sample place it.
constexpr double kMarkReachSeconds = 2.0;

double seconds_since_epoch(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double median_of_sorted(const std::vector<double>& sorted) {
  const std::size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

}  // namespace

ClickPlan plan_clicks(double frame_ms) {
  ClickPlan plan;
  plan.first_frame = static_cast<std::uint64_t>(std::ceil(kLeadInSeconds * 1000 / frame_ms));
  plan.every_frames = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::llround(kPeriodSeconds * 1000 / frame_ms)));
  return plan;
}

std::vector<std::uint64_t> find_click_onsets(std::span<const float> samples, std::uint32_t rate) {
  std::vector<std::uint64_t> onsets;
  float loudest = 0;
  for (float s : samples) loudest = std::max(loudest, std::abs(s));
  if (loudest < 0.01f) return onsets;
  const auto span_of = [rate](double seconds) {
    return static_cast<std::size_t>(std::llround(seconds * rate));
  };
  const std::size_t n = samples.size();
  std::size_t i = 0;
  while (i < n) {
    if (std::abs(samples[i]) < loudest / 4) {
      ++i;
      continue;
    }
    const std::size_t end = std::min(n, i + span_of(kPeakWindowSeconds));
    float peak = 0;
    for (std::size_t j = i; j < end; ++j) peak = std::max(peak, std::abs(samples[j]));
    std::size_t onset = i >= span_of(kLookBackSeconds) ? i - span_of(kLookBackSeconds) : 0;
    while (onset + 1 < end && std::abs(samples[onset]) < peak / 2) ++onset;
    onsets.push_back(onset);
    i = onset + span_of(kDeafSeconds);
  }
  return onsets;
}

std::optional<Clock::time_point> heard_at(const TimedRecording& recording, std::uint64_t index) {
  if (recording.marks.empty() || recording.rate == 0) return std::nullopt;
  const double reach = kMarkReachSeconds * recording.rate;
  // Each mark says when sample 0 would have been heard; the median of the
  // nearby ones is robust against a read that was served late.
  std::vector<double> origins;
  for (const HeardMark& mark : recording.marks) {
    if (std::abs(static_cast<double>(mark.index) - static_cast<double>(index)) <= reach) {
      origins.push_back(seconds_since_epoch(mark.heard) -
                        static_cast<double>(mark.index) / recording.rate);
    }
  }
  if (origins.empty()) {
    for (const HeardMark& mark : recording.marks) {
      origins.push_back(seconds_since_epoch(mark.heard) -
                        static_cast<double>(mark.index) / recording.rate);
    }
  }
  std::sort(origins.begin(), origins.end());
  const double heard = median_of_sorted(origins) + static_cast<double>(index) / recording.rate;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(heard)));
}

std::vector<double> pair_clicks(std::span<const Clock::time_point> sent,
                                std::span<const Clock::time_point> heard, Clock::duration period) {
  std::vector<double> latencies;
  std::size_t next = 0;  // the first click not yet paired
  std::optional<Clock::duration> latency;
  for (Clock::time_point h : heard) {
    if (sent.empty() || h < sent.front() || next >= sent.size()) continue;
    std::size_t click = next;
    if (latency) {
      // Send times ascend, so the residual falls and then rises again.
      while (click + 1 < sent.size() && std::chrono::abs(h - *latency - sent[click + 1]) <=
                                            std::chrono::abs(h - *latency - sent[click])) {
        ++click;
      }
      if (std::chrono::abs(h - *latency - sent[click]) > period / 2) continue;
    }
    latency = h - sent[click];
    latencies.push_back(std::chrono::duration<double>(*latency).count());
    next = click + 1;
  }
  return latencies;
}

std::optional<LatencyFigures> summarise(std::vector<double> latencies_s) {
  if (latencies_s.empty()) return std::nullopt;
  std::sort(latencies_s.begin(), latencies_s.end());
  const std::size_t n = latencies_s.size();
  const std::size_t rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(n)));
  LatencyFigures figures;
  figures.count = n;
  figures.median_ms = median_of_sorted(latencies_s) * 1000;
  figures.p95_ms = latencies_s[std::max<std::size_t>(rank, 1) - 1] * 1000;
  figures.worst_ms = latencies_s.back() * 1000;
  return figures;
}

std::string figures_text(const LatencyFigures& f, std::size_t clicks_sent) {
  const auto ms = [](double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", value);
    return std::string(text);
  };
  return "added latency over " + std::to_string(f.count) + " of " + std::to_string(clicks_sent) +
         " clicks: median " + ms(f.median_ms) + ", 95th percentile " + ms(f.p95_ms) + ", worst " +
         ms(f.worst_ms);
}

}  // namespace quorvel::phone
