#include "receiver/pcm_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(PcmRate, SnapsToTheNearestUsualRate) {
  struct Case {
    double measured;
    std::uint32_t rate;
  } cases[] = {{47000, 48000}, {45500, 44100}, {46500, 48000},  {23500, 24000},
               {22500, 22050}, {8100, 8000},   {100000, 48000}, {0, 8000}};
  for (const Case& c : cases) EXPECT_EQ(PcmRateEstimate::snap(c.measured), c.rate) << c.measured;
}

// 20 ms frames of a sender at `rate`, arriving with up to `jitter` of delay
// and, when `burst` is set, the first ones held back and let go together.
std::optional<std::uint32_t> estimate(std::uint32_t rate, std::chrono::microseconds jitter,
                                      bool burst) {
  PcmRateEstimate estimate;
  std::mt19937 random(3);
  std::uniform_int_distribution<long> delay(0, jitter.count());
  const auto origin = std::chrono::steady_clock::time_point{} + 1h;
  const std::size_t samples = rate / 50;
  for (int i = 0; i < 200; ++i) {
    auto at = origin + i * 20ms + std::chrono::microseconds(delay(random));
    if (burst && i < 5) at = origin + 100ms;
    if (auto snapped = estimate.add(samples, at)) return snapped;
  }
  return std::nullopt;
}

TEST(PcmRate, MeasuresTheSenderDespiteJitterAndBursts) {
  for (std::uint32_t rate : PcmRateEstimate::kUsualRates) {
    EXPECT_EQ(estimate(rate, 0us, false), rate);
    EXPECT_EQ(estimate(rate, 30ms, false), rate);
    EXPECT_EQ(estimate(rate, 5ms, true), rate);
  }
}

TEST(PcmRate, NothingBeforeTheMeasureAndAPauseStartsAgain) {
  PcmRateEstimate estimate;
  const auto t = std::chrono::steady_clock::time_point{} + 1h;
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(estimate.add(960, t + i * 20ms), std::nullopt);
  // A pause: the measure restarts at the next frame, so the 1.5 s run
  // from there still gives 48 kHz rather than a rate lowered by the pause.
  const auto resumed = t + 1020ms + 2s;
  std::optional<std::uint32_t> rate;
  for (int i = 0; i <= 80 && !rate; ++i) rate = estimate.add(960, resumed + i * 20ms);
  EXPECT_EQ(rate, 48000u);
  EXPECT_EQ(estimate.add(960, resumed + 2s), std::nullopt) << "given once";
}

}  // namespace
}  // namespace quorvel
