#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <random>
#include <vector>

#include "receiver/frame_decoder.h"
#include "receiver/opus_decoder.h"
#include "receiver/playout_buffer.h"
#include "receiver/voice_cleanup.h"
#include "support/event_recorder.h"
#include "support/opus_packets.h"

// Counting the allocations of one thread while a test asks for it. Only in
// the plain Linux build: the sanitizers bring operator new of their own.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KEEP_SYSTEM_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
#define KEEP_SYSTEM_ALLOCATOR 1
#endif
#if !defined(KEEP_SYSTEM_ALLOCATOR)
#if defined(__GNUC__) && !defined(__clang__)
// GCC takes the malloc in our operator new for a mismatch with the free in
// our delete, wherever the two meet in this file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
#endif

namespace quorvel {
namespace {

using testing::make_frame;
using testing::RecordingSink;
using testing::ToneEncoder;

constexpr std::uint32_t kVoiceRate = 48000;

// Noise with a tone switched on and off every half second: something for
// the suppressor to take away and something for it to keep.
std::vector<float> noisy_bursts(std::size_t samples, float noise, std::uint32_t rate = kVoiceRate) {
  std::mt19937 random(7);
  std::normal_distribution<float> gauss(0.0f, noise);
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    const bool on = (i / (rate / 2)) % 2 == 1;
    const double phase = 2.0 * std::numbers::pi * 700.0 * static_cast<double>(i) / rate;
    out[i] = gauss(random) + (on ? 0.3f * static_cast<float>(std::sin(phase)) : 0.0f);
  }
  return out;
}

// The stage's output for `input` cut into blocks of the lengths given, in
// turn, and the longest piece it handed out.
struct Cleaned {
  std::vector<float> samples;
  std::size_t longest_piece = 0;
};

Cleaned clean(VoiceCleanup& stage, const std::vector<float>& input,
              const std::vector<std::size_t>& lengths, std::size_t take = kScratchSamples) {
  Cleaned out;
  std::size_t pos = 0;
  for (std::size_t k = 0; pos < input.size(); ++k) {
    const std::size_t n = std::min(lengths[k % lengths.size()], input.size() - pos);
    stage.push(std::span<const float>(input).subspan(pos, n));
    pos += n;
    for (auto piece = stage.take(take); !piece.empty(); piece = stage.take(take)) {
      out.samples.insert(out.samples.end(), piece.begin(), piece.end());
      out.longest_piece = std::max(out.longest_piece, piece.size());
    }
  }
  return out;
}

VoiceCleanup make_stage(VoiceChoice choice, std::uint32_t rate = kVoiceRate) {
  auto stage = VoiceCleanup::create(choice, rate, kScratchSamples);
  EXPECT_TRUE(stage.ok()) << (stage.ok() ? "" : stage.error());
  return std::move(stage).value();
}

double power_db(std::span<const float> x) {
  double sum = 0;
  for (const float v : x) sum += static_cast<double>(v) * v;
  return 10.0 * std::log10(sum / static_cast<double>(x.size()) + 1e-30);
}

TEST(VoiceCleanup, FramesAreTenMillisecondsAtTheStreamRate) {
  EXPECT_EQ(make_stage({true, false}).frame_samples(), 480u);
  EXPECT_EQ(make_stage({false, true}, 44100).frame_samples(), 441u);
  EXPECT_EQ(make_stage({true, true}, 16000).frame_samples(), 160u);
  const auto none = VoiceCleanup::create({true, false}, 50, kScratchSamples);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "speex_preprocess_state_init failed");
}

// Whatever lengths the phone's packets have, the voice that comes out is
// the same, sample for sample: only whole frames leave, and a block's tail
// waits for the next one.
TEST(VoiceCleanup, AnyPacketLengthsGiveTheSameVoice) {
  const std::vector<float> input = noisy_bursts(3 * kVoiceRate + 123, 0.02f);
  auto whole_frames = make_stage({true, true});
  const Cleaned reference = clean(whole_frames, input, {480});
  ASSERT_EQ(reference.samples.size(), input.size() / 480 * 480);

  const std::vector<std::vector<std::size_t>> patterns = {
      {960}, {120}, {240, 2880}, {5760}, {1, 7, 1000, 479}, {481, 5759}};
  for (const auto& lengths : patterns) {
    auto stage = make_stage({true, true});
    const Cleaned out = clean(stage, input, lengths);
    EXPECT_EQ(out.samples, reference.samples) << ::testing::PrintToString(lengths);
  }
}

// A longest block completing a frame begun before brings more than a block;
// it comes out in pieces no longer than asked for (the rate converter's
// limit), none lost.
TEST(VoiceCleanup, HandsOutPiecesNoLongerThanAsked) {
  const std::vector<float> input = noisy_bursts(44100, 0.02f, 44100);
  auto reference_stage = make_stage({true, false}, 44100);
  const Cleaned reference = clean(reference_stage, input, {441});
  auto stage = make_stage({true, false}, 44100);
  const Cleaned out = clean(stage, input, {440, kScratchSamples});
  EXPECT_EQ(out.samples, reference.samples);
  EXPECT_EQ(out.longest_piece, kScratchSamples);
  auto small = make_stage({true, false}, 44100);
  const Cleaned pieces = clean(small, input, {kScratchSamples}, 1000);
  EXPECT_EQ(pieces.samples, reference.samples);
  EXPECT_EQ(pieces.longest_piece, 1000u);
}

TEST(VoiceCleanup, SuppressesStationaryNoiseAndKeepsTheTone) {
  const std::vector<float> input = noisy_bursts(5 * kVoiceRate, 0.02f);
  const struct {
    VoiceChoice choice;
    double min_drop_db;
    double max_drop_db;
  } cases[] = {
      {{true, false}, 10.0, 100.0},
      {{false, false}, -0.1, 0.1},  // made, but with both off it only passes through 16 bits
  };
  // From 3.1 s the noise alone, from 3.6 s the tone with it, each for 0.4 s,
  // after the suppressor has learnt the noise; the stage gives them out one
  // frame (480) later.
  const std::size_t quiet = 3 * kVoiceRate + 4800;
  const std::size_t tone = quiet + kVoiceRate / 2;
  const std::size_t length = 19200;
  for (const auto& c : cases) {
    auto stage = make_stage(c.choice);
    const Cleaned out = clean(stage, input, {960});
    const auto in = std::span<const float>(input);
    const auto cleaned = std::span<const float>(out.samples);
    const double drop =
        power_db(in.subspan(quiet, length)) - power_db(cleaned.subspan(quiet + 480, length));
    EXPECT_GE(drop, c.min_drop_db) << c.choice.denoise;
    EXPECT_LE(drop, c.max_drop_db) << c.choice.denoise;
    EXPECT_NEAR(power_db(cleaned.subspan(tone + 480, length)), power_db(in.subspan(tone, length)),
                1.0)
        << c.choice.denoise;
  }
}

TEST(VoiceCleanup, BeyondFullScaleIsLimitedAndNanIsSilence) {
  auto stage = make_stage({false, false});
  std::vector<float> input(480 * 3, 0.0f);
  input[100] = 2.0f;
  input[200] = -3.0f;
  input[300] = std::numeric_limits<float>::quiet_NaN();
  const Cleaned out = clean(stage, input, {480});
  ASSERT_EQ(out.samples.size(), input.size());
  // One frame late: the overlap-add gives each frame out with the next.
  EXPECT_NEAR(out.samples[480 + 100], 1.0f, 2.0f / 32768);
  EXPECT_NEAR(out.samples[480 + 200], -1.0f, 2.0f / 32768);
  EXPECT_EQ(out.samples[480 + 300], 0.0f);
}

#if !defined(KEEP_SYSTEM_ALLOCATOR)
TEST(VoiceCleanup, AllocatesNothingPerBlock) {
  const std::vector<float> input = noisy_bursts(kVoiceRate, 0.02f);
  auto stage = make_stage({true, true});
  std::size_t taken = 0;
  allocations = 0;
  counting = true;
  for (std::size_t pos = 0; pos + 1000 <= input.size(); pos += 1000) {
    stage.push(std::span<const float>(input).subspan(pos, 1000));
    for (auto piece = stage.take(kScratchSamples); !piece.empty();
         piece = stage.take(kScratchSamples)) {
      taken += piece.size();
    }
  }
  counting = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(taken, 0u);
}
#endif

// A buffer that plays from the first sample and never cuts.
std::shared_ptr<PlayoutBuffer> open_voice_buffer() {
  return std::make_shared<PlayoutBuffer>(1, std::numeric_limits<std::size_t>::max());
}

std::vector<float> drain_voice(PlayoutBuffer& buffer) {
  std::vector<float> out(buffer.queued());
  buffer.fill_frames(std::span<float>(out), 1);
  return out;
}

// Packets 0, 1, 2, then 5 (3 and 4 lost), then 6.
struct LossyRun {
  LossyRun() {
    ToneEncoder tone(960, 440.0, 0.4f);
    for (std::uint32_t seq = 0; seq < 7; ++seq) {
      auto packet = tone.next();
      if (seq != 3 && seq != 4) packets.emplace_back(seq, std::move(packet));
    }
  }
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> packets;
};

// What libopus gives for the run on its own: each packet decoded, each lost
// one concealed with a packet's duration.
std::vector<std::vector<float>> libopus_blocks(const LossyRun& run) {
  auto opus = OpusDecoderHandle::create(48000, 1);
  EXPECT_TRUE(opus.ok());
  std::vector<float> scratch(kScratchSamples);
  std::vector<std::vector<float>> blocks;
  std::uint32_t next = 0;
  for (const auto& [seq, packet] : run.packets) {
    for (; next < seq; ++next) {
      const int n = opus->conceal(960, scratch);
      blocks.emplace_back(scratch.begin(), scratch.begin() + n);
    }
    const int n = opus->decode(packet, scratch);
    blocks.emplace_back(scratch.begin(), scratch.begin() + n);
    next = seq + 1;
  }
  return blocks;
}

std::vector<float> decoded(const LossyRun& run, VoiceChoice voice) {
  RecordingSink events;
  auto buffer = open_voice_buffer();
  auto decoder = FrameDecoder::create(events.sink, buffer, false, 48000, nullptr, voice);
  EXPECT_TRUE(decoder.ok());
  std::vector<float> scratch(kScratchSamples);
  for (const auto& [seq, packet] : run.packets) {
    decode_frame(**decoder, make_frame(seq, packet), scratch);
  }
  return drain_voice(*buffer);
}

// With both switches off the stage is not there: the queue holds exactly
// what libopus decoded and concealed, as it did before the switches were.
TEST(FrameDecoderVoice, BothOffQueuesExactlyWhatLibopusGives) {
  const LossyRun run;
  std::vector<float> expected;
  for (const auto& block : libopus_blocks(run))
    expected.insert(expected.end(), block.begin(), block.end());
  ASSERT_EQ(expected.size(), 7u * 960);
  EXPECT_EQ(decoded(run, {}), expected);
}

// The concealed packets pass the stage in their place among the decoded
// ones, so the suppressor's picture of the noise goes on unbroken.
TEST(FrameDecoderVoice, ConcealedPacketsPassTheSameStage) {
  const LossyRun run;
  for (const VoiceChoice voice : {VoiceChoice{true, false}, VoiceChoice{true, true}}) {
    auto stage = make_stage(voice);
    std::vector<float> expected;
    for (const auto& block : libopus_blocks(run)) {
      stage.push(block);
      for (auto piece = stage.take(kScratchSamples); !piece.empty();
           piece = stage.take(kScratchSamples)) {
        expected.insert(expected.end(), piece.begin(), piece.end());
      }
    }
    EXPECT_EQ(decoded(run, voice), expected) << voice.agc;
  }
}

}  // namespace
}  // namespace quorvel
