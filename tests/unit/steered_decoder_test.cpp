// The frame decoder with its drift controller in the loop, on a simulated
// clock: a phone whose clock runs fast or slow against a device that takes
// exactly its nominal rate. What matters here is the coupling (the steered
// queue, the take-over of the converter at equal rates, the statistics);
// the loop's dynamics are the playout simulation's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "receiver/frame_decoder.h"
#include "receiver/playout_buffer.h"
#include "support/event_recorder.h"
#include "support/opus_packets.h"

namespace quorvel {
namespace {

using testing::make_frame;
using testing::pcm_payload;
using testing::RecordingSink;

constexpr std::uint32_t kDecoderRate = 48000;
constexpr std::size_t kFrameSamples = 960;  // 20 ms
// Not a whole number of cycles per frame, so that frames do not all begin
// at a zero crossing, where a fault at a frame's edge would hide.
constexpr double kTone = 997.0;
constexpr double kAmplitude = 0.5;

// A PCM phone at 48 kHz (its clock `ppm` off) into a 40 ms buffer drained
// 480 frames at a time, in simulated time.
struct SteeredRun {
  explicit SteeredRun(double ppm) : ppm(ppm) {
    auto created = FrameDecoder::create(events.sink, buffer, /*pcm=*/true, kDecoderRate,
                                        [this] { return now; });
    EXPECT_TRUE(created.ok());
    decoder = std::move(created).value();
  }

  void run(double seconds) {
    const double frame_period = kFrameSamples / (kDecoderRate * (1.0 + ppm * 1e-6));
    const double device_period = 480.0 / kDecoderRate;
    std::vector<float> device(480);
    while (clock < seconds) {
      const bool frame_first = next_frame <= next_fill;
      clock = frame_first ? next_frame : next_fill;
      now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1) +
            std::chrono::nanoseconds(static_cast<std::int64_t>(clock * 1e9));
      if (frame_first) {
        std::vector<std::int16_t> samples(kFrameSamples);
        for (auto& s : samples) {
          s = static_cast<std::int16_t>(
              std::lround(32767.0 * kAmplitude *
                          std::sin(2.0 * std::numbers::pi * kTone * static_cast<double>(sent++) /
                                   kDecoderRate)));
        }
        decode_frame(*decoder, make_frame(seq++, pcm_payload(samples)), scratch);
        next_frame += frame_period;
      } else {
        buffer->fill_frames(std::span<float>(device), 1);
        played.insert(played.end(), device.begin(), device.end());
        next_fill += device_period;
      }
    }
  }

  double ppm;
  RecordingSink events;
  std::shared_ptr<PlayoutBuffer> buffer = PlayoutBuffer::create(40, kDecoderRate, 8192);
  std::vector<float> scratch = std::vector<float>(kScratchSamples, 0.0f);
  std::unique_ptr<FrameDecoder> decoder;
  std::chrono::steady_clock::time_point now =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  double clock = 0, next_frame = 0, next_fill = 0.030;
  std::uint32_t seq = 1;
  std::uint64_t sent = 0;
  std::vector<float> played;
};

// The worst window of 96 samples from `start` on: the part of it that a
// tone near kTone Hz does not explain, in dB of the tone's power. The fit
// is a sin + b cos + t (c sin + d cos): any level and phase, and the slow
// phase drift of a pitch corrected by up to a per cent.
double worst_residual_db(const std::vector<float>& played, std::size_t start) {
  constexpr std::size_t kWindow = 96;
  double worst = -200.0;
  for (std::size_t w = start; w + kWindow <= played.size(); w += kWindow) {
    // Normal equations of the least-squares fit, solved by elimination.
    double m[4][5] = {};
    double vv = 0;
    for (std::size_t i = w; i < w + kWindow; ++i) {
      const double angle = 2.0 * std::numbers::pi * kTone * static_cast<double>(i) / kDecoderRate;
      const double t = (static_cast<double>(i - w) - kWindow / 2.0) / kWindow;
      const double basis[4] = {std::sin(angle), std::cos(angle), t * std::sin(angle),
                               t * std::cos(angle)};
      const double v = played[i];
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m[r][c] += basis[r] * basis[c];
        m[r][4] += basis[r] * v;
      }
      vv += v * v;
    }
    const double rhs[4] = {m[0][4], m[1][4], m[2][4], m[3][4]};
    for (int p = 0; p < 4; ++p) {
      for (int r = p + 1; r < 4; ++r) {
        const double f = m[r][p] / m[p][p];
        for (int c = p; c < 5; ++c) m[r][c] -= f * m[p][c];
      }
    }
    double x[4];
    for (int r = 3; r >= 0; --r) {
      double sum = m[r][4];
      for (int c = r + 1; c < 4; ++c) sum -= m[r][c] * x[c];
      x[r] = sum / m[r][r];
    }
    double explained = 0;
    for (int r = 0; r < 4; ++r) explained += x[r] * rhs[r];
    const double residual = std::max(0.0, vv - explained) / kWindow;
    worst = std::max(worst, 10.0 * std::log10(residual / (kAmplitude * kAmplitude / 2) + 1e-20));
  }
  return worst;
}

TEST(SteeredDecoder, HoldsTheTargetAndTakesOverTheStreamWithoutAStep) {
  // At a fixed ratio 2000 ppm fill or drain 40 ms in 20 s: both would reach
  // a safety rule within this run.
  for (const double ppm : {2000.0, -2000.0}) {
    SCOPED_TRACE(ppm);
    SteeredRun r(ppm);
    r.run(90.0);
    const auto counts = r.buffer->counts();
    EXPECT_EQ(counts.underruns, 0u);
    EXPECT_EQ(counts.cutbacks, 0u);

    const auto stats = r.events.recorder->named("receiver-stats");
    ASSERT_GE(stats.size(), 85u);
    const auto& last = stats.back().payload;
    EXPECT_NEAR(last["depth_ms"].get<double>(), 40.0, 5.0) << last;
    EXPECT_NEAR(last["drift_ppm"].get<double>(), ppm, 50.0) << last;

    // The equal-rate stream went unchanged until the first correction and
    // through the converter after. Every 2 ms of it must be the tone: a
    // stretch repeated, skipped or filtered against silence at the
    // take-over leaves a residual far above the converter's own.
    std::size_t start = 0;
    while (start < r.played.size() && r.played[start] == 0.0f) ++start;
    EXPECT_LT(worst_residual_db(r.played, start), -55.0);
  }
}

TEST(SteeredDecoder, StatsCountWhatTheNetworkDid) {
  SteeredRun r(0.0);
  std::vector<std::int16_t> quiet(kFrameSamples, 0);
  auto at = [&](double seconds) {
    r.now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1) +
            std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  };
  at(0.0);
  decode_frame(*r.decoder, make_frame(1, pcm_payload(quiet)), r.scratch);
  decode_frame(*r.decoder, make_frame(1, pcm_payload(quiet)), r.scratch);  // duplicate
  decode_frame(*r.decoder, std::vector<std::uint8_t>(8, 0), r.scratch);    // too short
  r.decoder->dropped();                                                    // did not open
  at(0.5);
  decode_frame(*r.decoder, make_frame(2, pcm_payload(quiet)), r.scratch);
  EXPECT_TRUE(r.events.recorder->named("receiver-stats").empty());
  at(1.0);
  decode_frame(*r.decoder, make_frame(3, pcm_payload(quiet)), r.scratch);
  const auto stats = r.events.recorder->named("receiver-stats");
  ASSERT_EQ(stats.size(), 1u);
  const auto& p = stats[0].payload;
  EXPECT_EQ(p["packets"], 3);
  EXPECT_EQ(p["late"], 1);
  EXPECT_EQ(p["dropped"], 2);
  EXPECT_EQ(p["concealed"], 0);  // PCM has no concealment
  EXPECT_EQ(p["target_ms"], 40.0);
  EXPECT_EQ(p["underruns"], 0);
  EXPECT_EQ(p["cutbacks"], 0);
}

// A phone that stopped and came back in the same run, whether it numbers its
// frames afresh or on from where it stopped, after 4 s: the pause lies
// between its positions and their arrival, and must not be read as its
// clock. The correction stays near the phone's own 0 ppm (a reading of the
// pause bends it to the bound).
TEST(SteeredDecoder, APhoneThatComesBackIsNotTakenForADriftingClock) {
  for (const bool numbers_afresh : {true, false}) {
    SCOPED_TRACE(numbers_afresh ? "numbered afresh" : "numbered on");
    RecordingSink events;
    const auto buffer = PlayoutBuffer::create(40, kDecoderRate, 8192);
    std::chrono::steady_clock::time_point now{};
    auto created = FrameDecoder::create(events.sink, buffer, /*pcm=*/false, kDecoderRate,
                                        [&now] { return now; });
    ASSERT_TRUE(created.ok());
    const auto decoder = std::move(created).value();
    testing::ToneEncoder tone(960, 997.0, 0.5f);
    std::vector<float> scratch(kScratchSamples, 0.0f);
    std::vector<float> device(480);
    std::uint32_t seq = 1;
    double next_fill = 0.030;
    const auto play = [&](double from, double to) {
      for (double t = from; t < to; t += 0.020) {
        for (; next_fill <= t; next_fill += 0.010) buffer->fill_frames(device, 1);
        now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1) +
              std::chrono::nanoseconds(static_cast<std::int64_t>(t * 1e9));
        decode_frame(*decoder, testing::make_frame(seq++, tone.next()), scratch);
      }
    };
    play(0.0, 0.5);
    const std::size_t before = events.recorder->named("receiver-stats").size();
    if (numbers_afresh) seq = 1;
    play(4.5, 8.5);
    const auto stats = events.recorder->named("receiver-stats");
    ASSERT_GT(stats.size(), before + 2);
    for (std::size_t i = before; i < stats.size(); ++i) {
      EXPECT_LT(std::fabs(stats[i].payload["correction_ppm"].get<double>()), 2000.0)
          << stats[i].payload;
    }
  }
}

}  // namespace
}  // namespace quorvel
