/*
 * These tests drive the playout buffer through pushes of mono samples and device callbacks that
 * take interleaved frames. They fix when playback starts and stops, how the queue is bounded, and
 * what each sample format receives. A buffer starts out buffering and gives silence until its
 * target depth is queued, then plays until it runs dry and waits again. The last two tests tie the
 * reserved capacity to the largest block a run may push, so that pushing never has to grow the
 * queue.
 */
#include "receiver/playout_buffer.h"

#include "receiver/frame_decoder.h"
#include "receiver/pcm_rate.h"
#include "receiver/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace quorvel {
namespace {

// Neighbouring samples differ by 0.0001, so a lost, repeated or swapped sample shows up in an
// exact comparison. A start above zero also tells the samples from silence.
std::vector<float> ramp(std::size_t n, float start = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i) * 1e-4f;
  return v;
}

// The target is latency times rate over 1000, truncated and at least one sample, and the limit is
// four times that: 40 ms at 44100 Hz gives 1764 and 7056.
TEST(PlayoutBuffer, DepthAndLimitFollowLatencyAndDeviceRate) {
  struct Case {
    std::uint32_t latency_ms, rate;
    std::size_t target, limit;
  } cases[] = {
      {40, 48000, 1920, 7680},
      {40, 44100, 1764, 7056},
      {0, 48000, 1, 4},
      {1, 44100, 44, 176},                                       // 44.1 truncates
      {4294967295u, 192000, 824633720640ull, 3298534882560ull},  // 64-bit product
  };
  for (const Case& c : cases) {
    auto buffer = PlayoutBuffer::create(c.latency_ms, c.rate);
    EXPECT_EQ(buffer->target_samples(), c.target) << c.latency_ms << " ms @ " << c.rate;
    EXPECT_EQ(buffer->limit_samples(), c.limit);
    EXPECT_TRUE(buffer->buffering());
    EXPECT_EQ(buffer->queued(), 0u);
  }
}

TEST(PlayoutBuffer, HoldsPlaybackBackUntilTargetIsQueued) {
  auto buffer = PlayoutBuffer::create(40, 48000);
  buffer->push_samples(ramp(1919, 0.1f));
  // The 7.0 makes sure the zeros below were written by the call and are not left over from the
  // vector.
  std::vector<float> out(960, 7.0f);  // 480 stereo frames
  buffer->fill_frames(out, 2);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(buffer->queued(), 1919u);
  EXPECT_TRUE(buffer->buffering());

  buffer->push_samples(ramp(1, 0.5f));  // now exactly 1920
  buffer->fill_frames(out, 2);
  const auto expected = ramp(1919, 0.1f);
  for (std::size_t f = 0; f < 480; ++f) {
    ASSERT_EQ(out[2 * f], expected[f]) << f;
    ASSERT_EQ(out[2 * f + 1], expected[f]) << f;  // the same sample on every channel
  }
  // The queue is mono, so 480 stereo frames take 480 samples and not 960: 1920 - 480 = 1440.
  EXPECT_EQ(buffer->queued(), 1440u);
  EXPECT_FALSE(buffer->buffering());
}

TEST(PlayoutBuffer, RunningDryPlaysWhatThereIsThenWaitsForTheTargetAgain) {
  auto buffer = PlayoutBuffer::create(40, 48000);
  buffer->push_samples(ramp(1920, 0.2f));
  std::vector<float> out(1820);
  buffer->fill_frames(out, 1);  // 100 left, playing
  ASSERT_EQ(buffer->queued(), 100u);

  // Only 100 samples are left for 480 frames. They must be played before the silence, and running
  // short puts the buffer back into its waiting state.
  std::vector<float> frames(480);
  buffer->fill_frames(frames, 1);
  const auto expected = ramp(1920, 0.2f);
  for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(frames[i], expected[1820 + i]);
  for (std::size_t i = 100; i < 480; ++i) ASSERT_EQ(frames[i], 0.0f);
  EXPECT_TRUE(buffer->buffering());

  buffer->push_samples(ramp(1919, 0.3f));
  buffer->fill_frames(frames, 1);
  for (float v : frames) ASSERT_EQ(v, 0.0f);  // 1919 < 1920: still waiting
  buffer->push_samples(ramp(1, 0.9f));
  buffer->fill_frames(frames, 1);
  // The first sample of the 1919 pushed earlier comes out now, which shows that the silent
  // callback in between consumed nothing.
  EXPECT_EQ(frames[0], 0.3f);
}

TEST(PlayoutBuffer, CutsBackToTheNewestTargetOnlyPastTheLimit) {
  auto buffer = PlayoutBuffer::create(40, 48000);
  std::vector<float> samples(7680);
  // Each sample's value is its own index, so the output tells directly which part of the queue
  // survived the cut.
  std::iota(samples.begin(), samples.end(), 0.0f);
  buffer->push_samples(samples);
  EXPECT_EQ(buffer->queued(), 7680u);  // exactly the limit: nothing discarded

  buffer->push_samples(std::vector<float>{7680.0f});  // 7681: keep the newest 1920
  EXPECT_EQ(buffer->queued(), 1920u);
  std::vector<float> out(1920);
  buffer->fill_frames(out, 1);
  // Samples 0 to 7680 were pushed and the newest 1920 stay, so the first one played is 7681 - 1920
  // = 5761.
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(5761 + i));
}

TEST(PlayoutBuffer, EmptyPushChangesNothing) {
  auto buffer = PlayoutBuffer::create(0, 48000);
  buffer->push_samples({});
  EXPECT_EQ(buffer->queued(), 0u);
  EXPECT_TRUE(buffer->buffering());
}

// Zero latency still has a target of one sample, so a single sample is enough to start. The second
// output sample finds the queue empty and becomes silence.
TEST(PlayoutBuffer, LatencyZeroPlaysAsSoonAsOneSampleIsQueued) {
  auto buffer = PlayoutBuffer::create(0, 48000);
  buffer->push_samples(std::vector<float>{0.25f});
  std::vector<float> out(2);
  buffer->fill_frames(out, 1);
  EXPECT_EQ(out[0], 0.25f);
  EXPECT_EQ(out[1], 0.0f);
}

TEST(PlayoutBuffer, TrailingPartialFrameTakesOneSample) {
  auto buffer = PlayoutBuffer::create(0, 48000);
  buffer->push_samples(std::vector<float>{0.5f, 0.25f});
  std::vector<float> out(3);  // one stereo frame and a piece of one
  buffer->fill_frames(out, 2);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 0.5f, 0.25f}));
  EXPECT_EQ(buffer->queued(), 0u);
}

// The ring wraps and grows while data is queued; order must survive both.
TEST(PlayoutBuffer, KeepsOrderAcrossWrapAndGrowth) {
  auto buffer = std::make_shared<PlayoutBuffer>(1, 1u << 20);  // plays at once, never cuts
  float next_in = 1, next_out = 1;                             // 0 marks silence
  std::vector<float> out(700);
  for (int round = 0; round < 50; ++round) {
    // Blocks run from 300 to 1122 samples against a steady 700 taken. The early rounds run dry,
    // round 3 leaves 11 samples and round 6 leaves 866, and after that each cycle of seven rounds
    // adds 77.
    std::vector<float> block(300 + 137 * (round % 7));
    for (float& v : block) v = next_in++;
    buffer->push_samples(block);
    buffer->fill_frames(out, 1);
    for (float v : out) {
      if (v == 0.0f) break;  // ran dry
      ASSERT_EQ(v, next_out++);
    }
  }
  // What was played plus what is still queued must account for every value pushed, so nothing was
  // dropped or doubled at the end either.
  EXPECT_EQ(next_out + static_cast<float>(buffer->queued()), next_in);
}

// The integer results match scaling by 32768, truncating and clamping, with the unsigned value
// offset by 32768 afterwards. Thus -0.00002 becomes -0.66, then 0, then 32768; adding the offset
// before truncating would give 32767.
TEST(PlayoutBuffer, ConvertsToEachDeviceFormat) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in;
    float f32;
    std::int16_t i16;
    std::uint16_t u16;
  } cases[] = {
      {0.0f, 0.0f, 0, 32768},
      {1.0f, 1.0f, 32767, 65535},
      {-1.0f, -1.0f, -32768, 0},
      {0.5f, 0.5f, 16384, 49152},
      {1.5f, 1.5f, 32767, 65535},
      {-1.5f, -1.5f, -32768, 0},
      {-0.00002f, -0.00002f, 0, 32768},  // truncation toward zero
      {0.99999f, 0.99999f, 32767, 65535},
      {-inf, -inf, -32768, 0},
  };
  for (const Case& c : cases) {
    auto buffer = PlayoutBuffer::create(0, 48000);
    // Each of the three calls below takes one sample, so three copies let every format see the
    // same input.
    buffer->push_samples(std::vector<float>(3, c.in));
    std::vector<float> f(1);
    std::vector<std::int16_t> i(1);
    std::vector<std::uint16_t> u(1);
    buffer->fill_frames(f, 1);
    buffer->fill_frames(i, 1);
    buffer->fill_frames(u, 1);
    EXPECT_EQ(f[0], c.f32) << c.in;
    EXPECT_EQ(i[0], c.i16) << c.in;
    EXPECT_EQ(u[0], c.u16) << c.in;
  }
}

TEST(PlayoutBuffer, SilenceIsZeroInSignedFormatsAndMidScaleInUnsigned) {
  auto buffer = PlayoutBuffer::create(40, 48000);
  std::vector<std::int16_t> i(4, 123);
  std::vector<std::uint16_t> u(4, 123);
  buffer->fill_frames(i, 2);
  buffer->fill_frames(u, 2);
  EXPECT_EQ(i, std::vector<std::int16_t>(4, 0));
  EXPECT_EQ(u, std::vector<std::uint16_t>(4, 32768));
}

// Converting a NaN to an integer with a plain cast is undefined in C++, so the expected result is
// pinned here: the same value as silence in each format.
TEST(PlayoutBuffer, NanPlaysAsZeroInIntegerFormats) {
  auto buffer = PlayoutBuffer::create(0, 48000);
  buffer->push_samples(std::vector<float>(2, std::nanf("")));
  std::vector<std::int16_t> i(1);
  std::vector<std::uint16_t> u(1);
  buffer->fill_frames(i, 1);
  buffer->fill_frames(u, 1);
  EXPECT_EQ(i[0], 0);
  EXPECT_EQ(u[0], 32768);
}

TEST(PlayoutBuffer, NoPushAllocatesWhenTheLargestBlockWasPromised) {
  // 40 ms at 44.1 kHz (limit 7056) fed the largest block a run can bring,
  // Opus at 48 kHz converted, and PCM at any usual rate converted.
  for (const bool pcm : {false, true}) {
    const std::size_t max_block = max_pushed_block(pcm, 44100);
    const auto buffer = PlayoutBuffer::create(40, 44100, max_block);
    const std::size_t reserved = buffer->capacity();
    // The reserve covers a queue standing exactly at its limit plus one more whole block.
    EXPECT_EQ(reserved, buffer->limit_samples() + max_block);
    for (int i = 0; i < 20; ++i) {
      buffer->push_samples(ramp(max_block));
      std::vector<float> out(1000);
      buffer->fill_frames(std::span<float>(out), 1);
    }
    EXPECT_EQ(buffer->capacity(), reserved) << "pcm " << pcm;
  }
}

TEST(PlayoutBuffer, TheLargestBlockBoundsEveryConverterOfTheUsualRates) {
  for (const std::uint32_t in : PcmRateEstimate::kUsualRates) {
    for (const std::uint32_t out : {44100u, 48000u, 96000u}) {
      // Equal rates are skipped because this test is about blocks that a conversion has changed in
      // size.
      if (in == out) continue;
      auto converter = Resampler::create(in, out, kScratchSamples);
      ASSERT_TRUE(converter.ok());
      EXPECT_LE(converter->max_output(), max_pushed_block(/*pcm=*/true, out)) << in << "->" << out;
    }
  }
}

}  // namespace
}  // namespace quorvel
