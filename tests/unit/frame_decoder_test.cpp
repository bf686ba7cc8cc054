#include <gtest/gtest.h>

#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "receiver/frame_decoder.h"
#include "receiver/opus_decoder.h"
#include "receiver/playout_buffer.h"
#include "support/event_recorder.h"
#include "support/opus_packets.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::make_frame;
using testing::pcm_payload;
using testing::RecordingSink;
using testing::ToneEncoder;

// A buffer that plays from the first sample and never cuts, so that every
// pushed sample can be counted and read back.
std::shared_ptr<PlayoutBuffer> open_buffer() {
  return std::make_shared<PlayoutBuffer>(1, std::numeric_limits<std::size_t>::max());
}

// Everything queued, in order.
std::vector<float> drain(PlayoutBuffer& buffer) {
  std::vector<float> out(buffer.queued());
  buffer.fill_frames(std::span<float>(out), 1);
  return out;
}

struct ManualClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
  MonotonicClock function() {
    return [this] { return now; };
  }
};

struct Harness {
  explicit Harness(bool pcm, std::uint32_t rate = 48000) {
    auto created = FrameDecoder::create(events.sink, buffer, pcm, rate, clock.function());
    EXPECT_TRUE(created.ok()) << (created.ok() ? "" : created.error());
    if (created.ok()) decoder = std::move(created).value();
  }
  void feed(const std::vector<std::uint8_t>& frame) { decode_frame(*decoder, frame, scratch); }

  RecordingSink events;
  ManualClock clock;
  std::shared_ptr<PlayoutBuffer> buffer = open_buffer();
  std::vector<float> scratch = std::vector<float>(kScratchSamples, 0.0f);
  std::unique_ptr<FrameDecoder> decoder;
};

std::vector<std::uint8_t> pcm_frame(std::uint32_t seq, std::vector<std::int16_t> samples) {
  return make_frame(seq, pcm_payload(samples));
}

TEST(PcmFrames, BytesBecomeSamplesLowByteFirst) {
  struct Case {
    std::vector<std::uint8_t> payload;
    std::vector<float> samples;
  } cases[] = {
      {{0x00, 0x80}, {-1.0f}},
      {{0xFF, 0x7F}, {0.999969482421875f}},
      {{0x00, 0x40}, {0.5f}},
      {{0x00, 0xC0}, {-0.5f}},
      {{0x01, 0x00}, {0.000030517578125f}},
      {{0xFF, 0xFF}, {-0.000030517578125f}},
      {{0x00, 0x40, 0x7B}, {0.5f}},  // the odd trailing byte is ignored
      {{0x00, 0x80, 0xFF, 0x7F, 0x00, 0x40}, {-1.0f, 0.999969482421875f, 0.5f}},
      {{0x7B}, {}},  // a lone byte is no sample
  };
  for (const Case& c : cases) {
    Harness h(/*pcm=*/true);
    h.feed(make_frame(1, c.payload));
    EXPECT_EQ(drain(*h.buffer), c.samples) << ::testing::PrintToString(c.payload);
  }
}

TEST(PcmFrames, AFullScratchIsTheLongestBlock) {
  Harness h(/*pcm=*/true);
  h.feed(pcm_frame(1, std::vector<std::int16_t>(kScratchSamples + 100, 1000)));
  EXPECT_EQ(h.buffer->queued(), kScratchSamples);
}

// A page's PCM is 48 kHz by its protocol: converted from its first frame,
// where PCM of an unknown rate plays at the device rate until measured.
TEST(PcmFrames, AKnownRateIsConvertedFromTheFirstFrame) {
  constexpr std::uint32_t kDevice = 44100;
  for (const std::uint32_t known : {0u, 48000u}) {
    RecordingSink events;
    ManualClock clock;
    auto buffer = open_buffer();
    auto created = FrameDecoder::create(events.sink, buffer, /*pcm=*/true, kDevice,
                                        clock.function(), {}, known);
    ASSERT_TRUE(created.ok()) << created.error();
    std::vector<float> scratch(kScratchSamples, 0.0f);
    std::vector<float> played;
    // Half a second: well within the unknown rate's measurement.
    for (std::uint32_t seq = 0; seq < 25; ++seq) {
      decode_frame(**created, pcm_frame(seq, std::vector<std::int16_t>(960, 1000)), scratch);
      clock.now += 20ms;
      const auto out = drain(*buffer);
      played.insert(played.end(), out.begin(), out.end());
    }
    const double expected = known ? 0.5 * kDevice : 25.0 * 960;
    EXPECT_NEAR(static_cast<double>(played.size()), expected, kDevice / 1000.0) << known;
  }
}

TEST(ShortFrames, UnderNineBytesChangeNothing) {
  // Sequence 7 is taken, then short frames that claim sequence 20; if any of
  // them were taken, 9 would be a late frame and conceal nothing.
  for (std::size_t length : {0u, 1u, 4u, 8u}) {
    Harness h(/*pcm=*/false);
    ToneEncoder tone(960, 440.0, 0.5f);
    h.feed(make_frame(7, tone.next()));
    const std::size_t before = h.buffer->queued();
    h.clock.now += 1s;
    std::vector<std::uint8_t> short_frame = make_frame(20, {});
    short_frame.resize(length);
    h.feed(short_frame);
    EXPECT_EQ(h.buffer->queued(), before) << length;
    EXPECT_TRUE(h.events.recorder->events().empty()) << length;

    h.feed(make_frame(9, tone.next()));
    EXPECT_EQ(h.buffer->queued(), before + 2 * 960) << "one concealed packet and the frame";
  }
}

TEST(ShortFrames, NineBytePcmFramePushesNothingButCountsForTheLevel) {
  Harness h(/*pcm=*/true);
  h.feed(pcm_frame(1, {16384}));  // within 50 ms of creation: no event
  drain(*h.buffer);
  EXPECT_TRUE(h.events.recorder->events().empty());
  h.clock.now += 50ms;
  h.feed(make_frame(2, std::vector<std::uint8_t>{0x11}));
  EXPECT_EQ(h.buffer->queued(), 0u);
  const auto levels = h.events.recorder->named(EventSink::kLevel);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].payload, json_float(0.5f));
}

// Decodes frames with the given sequence numbers (20 ms packets) and returns
// how many 20 ms blocks were pushed in all.
std::size_t blocks_pushed(const std::vector<std::uint32_t>& seqs) {
  Harness h(/*pcm=*/false);
  ToneEncoder tone(960, 440.0, 0.5f);
  for (std::uint32_t seq : seqs) h.feed(make_frame(seq, tone.next()));
  EXPECT_EQ(h.buffer->queued() % 960, 0u);
  return h.buffer->queued() / 960;
}

TEST(OpusFrames, MissingPacketsAreConcealedAndRepeatsDropped) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> seqs;
    std::size_t blocks;  // decoded and concealed
  } cases[] = {
      {"consecutive", {7, 8}, 2},
      {"one missing", {7, 9}, 3},
      {"eight missing", {7, 16}, 10},
      {"nine missing: too many to conceal", {7, 17}, 2},
      // A leap beyond the window waits for the frame after it.
      {"far ahead", {7, 1000}, 1},
      {"far ahead, then on from there", {7, 1000, 1001}, 2},
      {"wrap-around is consecutive", {4294967295u, 0}, 2},
      {"gap across the wrap", {4294967294u, 1}, 4},
      // 11 was concealed when 12 came: the late original is not played as
      // well, and 13 follows 12 without a gap.
      {"late frame", {10, 12, 11, 13}, 5 - 1},
      {"late frame whose place was not concealed", {10, 30, 20}, 3},
      {"duplicate", {5, 5}, 1},
      {"duplicates of earlier frames", {5, 6, 7, 5, 6, 8}, 4},
      {"older than the window", {100, 101, 36, 102}, 3},
      {"the first frame never conceals", {123456}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blocks_pushed(c.seqs), c.blocks) << c.what;
  }
}

TEST(OpusFrames, APhoneRestartingItsNumbersIsHeardAfterASilence) {
  Harness h(/*pcm=*/false);
  ToneEncoder tone(960, 440.0, 0.5f);
  for (std::uint32_t seq = 5000; seq < 5010; ++seq) h.feed(make_frame(seq, tone.next()));
  const std::size_t before = h.buffer->queued();
  h.clock.now += 500ms;  // still talking: a jump back is a replay
  h.feed(make_frame(0, tone.next()));
  EXPECT_EQ(h.buffer->queued(), before);
  h.clock.now += 600ms;                // silent for over a second since frame 5009
  h.feed(make_frame(0, tone.next()));  // waits for the next to follow it
  h.feed(make_frame(1, tone.next()));
  h.feed(make_frame(2, tone.next()));
  EXPECT_EQ(h.buffer->queued(), before + 2 * 960);
}

TEST(OpusFrames, PayloadsLibopusRejectsAreDroppedAfterTheirSequenceIsTaken) {
  const std::vector<std::vector<std::uint8_t>> corrupt = {
      {0xFF},                    // code 3 without its frame count
      {0x01, 0x00},              // code 1 with an odd length
      {0x03, 0x00},              // code 3 with zero frames
      {0x0B, 0x30},              // 48 frames of 20 ms: longer than 120 ms
      {0x02, 0xFF, 0xFF, 0x00},  // code 2 whose first frame runs past the end
  };
  for (const auto& payload : corrupt) {
    const std::string what = ::testing::PrintToString(payload);
    Harness h(/*pcm=*/false);
    ToneEncoder tone(960, 440.0, 0.5f);
    h.feed(make_frame(7, tone.next()));
    h.clock.now += 1s;
    const std::size_t before = h.buffer->queued();
    h.feed(make_frame(8, payload));
    EXPECT_EQ(h.buffer->queued(), before) << what;
    EXPECT_TRUE(h.events.recorder->events().empty()) << what;
    // Measured from 8, not from 7: one packet missing, not two.
    h.feed(make_frame(10, tone.next()));
    EXPECT_EQ(h.buffer->queued(), before + 2 * 960) << what;
    EXPECT_EQ(h.events.recorder->named(EventSink::kLevel).size(), 1u) << what;
  }
}

TEST(OpusFrames, AtTheOpusRateSamplesAreLibopusOutputUnchanged) {
  Harness h(/*pcm=*/false, 48000);
  ToneEncoder tone(960, 1000.0, 0.7f);
  auto reference = OpusDecoderHandle::create(48000, 1);
  ASSERT_TRUE(reference.ok());
  std::vector<float> expected;
  std::vector<float> block(kScratchSamples);
  for (std::uint32_t seq = 0; seq < 20; ++seq) {
    const auto packet = tone.next();
    const int n = reference->decode(packet, block);
    ASSERT_GT(n, 0);
    expected.insert(expected.end(), block.begin(), block.begin() + n);
    h.feed(make_frame(seq, packet));
  }
  EXPECT_EQ(drain(*h.buffer), expected);
}

// Zero crossings per second of `samples` played at `rate`, halved: the
// frequency of a pure tone.
double tone_frequency(const std::vector<float>& samples, std::uint32_t rate) {
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f)) ++crossings;
  }
  return static_cast<double>(crossings) / 2.0 / (static_cast<double>(samples.size()) / rate);
}

double rms(const std::vector<float>& samples) {
  double sum = 0.0;
  for (const float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

TEST(OpusFrames, AudioIsConvertedToTheDeviceRate) {
  struct Case {
    std::uint32_t rate;
    int packet_samples;
  } cases[] = {{44100, 960}, {44100, 480}, {16000, 960}, {96000, 960}, {22050, 2880}};
  for (const Case& c : cases) {
    Harness h(/*pcm=*/false, c.rate);
    ToneEncoder tone(c.packet_samples, 1000.0, 0.7f, 64000);
    auto reference = OpusDecoderHandle::create(48000, 1);
    ASSERT_TRUE(reference.ok());
    std::vector<float> block(kScratchSamples);
    std::vector<float> played;
    std::vector<float> decoded;
    const std::uint32_t packets = 2 * 48000 / static_cast<std::uint32_t>(c.packet_samples);
    for (std::uint32_t seq = 0; seq < packets; ++seq) {
      const auto packet = tone.next();
      h.feed(make_frame(seq, packet));
      const auto out = drain(*h.buffer);
      const int n = reference->decode(packet, block);
      ASSERT_GT(n, 0);
      if (seq < 2) continue;  // past the encoder's start
      played.insert(played.end(), out.begin(), out.end());
      decoded.insert(decoded.end(), block.begin(), block.begin() + n);
    }
    // So many seconds of audio at 48 kHz are as many seconds at the device's
    // rate, less at most the filter's skipped delay.
    const double seconds = (packets - 2) * c.packet_samples / 48000.0;
    EXPECT_NEAR(static_cast<double>(played.size()), seconds * c.rate, c.rate / 1000.0) << c.rate;
    // The tone keeps its pitch when the device plays it at its rate...
    EXPECT_NEAR(tone_frequency(played, c.rate), 1000.0, 10.0) << c.rate;
    // ...and its loudness (within 0.2 dB).
    EXPECT_NEAR(rms(played) / rms(decoded), 1.0, 0.023) << c.rate;
  }
}

TEST(OpusFrames, ConcealedBlocksAreConvertedToo) {
  Harness h(/*pcm=*/false, 44100);
  ToneEncoder tone(960, 440.0, 0.5f);
  for (std::uint32_t seq = 1; seq <= 50; ++seq) {
    if (seq % 5 == 2) {
      tone.next();  // lost
      continue;
    }
    h.feed(make_frame(seq, tone.next()));
  }
  // 50 packets of 20 ms, 10 of them concealed: one second at 44100 Hz.
  EXPECT_NEAR(static_cast<double>(h.buffer->queued()), 44100.0, 44.1);
}

TEST(FrameDecoderCreate, ReportsLibraryFailuresAsText) {
  auto opus = OpusDecoderHandle::create(12345, 1);
  ASSERT_FALSE(opus.ok());
  EXPECT_EQ(opus.error(), "opus_decoder_create: invalid argument");

  RecordingSink events;
  auto decoder = FrameDecoder::create(events.sink, open_buffer(), /*pcm=*/false, /*rate=*/0);
  ASSERT_FALSE(decoder.ok());
  EXPECT_EQ(decoder.error(), "speex_resampler_init: Invalid argument.");
  // PCM needs the converter too (for the drift correction).
  decoder = FrameDecoder::create(events.sink, open_buffer(), /*pcm=*/true, 0);
  ASSERT_FALSE(decoder.ok());
  EXPECT_EQ(decoder.error(), "speex_resampler_init: Invalid argument.");
}

TEST(Level, PeakOfEverySamplePushedAtMostEveryFiftyMilliseconds) {
  Harness h(/*pcm=*/true);
  // The first frame 50 ms or more after creation reports at once.
  h.clock.now += 60ms;
  h.feed(pcm_frame(1, {-9830}));  // -0.3
  // Then frames 20 ms apart starting 10 ms after that report, with peaks
  // 0.2, 0.6 (negative) and 0.1: only the third reports, with 0.6.
  h.clock.now += 10ms;
  h.feed(pcm_frame(2, {100, 6554, -3000}));
  h.clock.now += 20ms;
  h.feed(pcm_frame(3, {3277, -19661, 15000}));
  h.clock.now += 20ms;
  h.feed(pcm_frame(4, {-3277}));

  const auto levels = h.events.recorder->named(EventSink::kLevel);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].payload, json_float(9830.0f / 32768.0f));
  EXPECT_EQ(levels[1].payload, json_float(19661.0f / 32768.0f));
  EXPECT_EQ(levels[1].payload.dump(), "0.6000061");
}

TEST(Level, NoReportWithinFiftyMillisecondsOfCreation) {
  Harness h(/*pcm=*/true);
  h.clock.now += 49ms;
  h.feed(pcm_frame(1, {16384}));
  EXPECT_TRUE(h.events.recorder->events().empty());
  h.clock.now += 1ms;
  h.feed(pcm_frame(2, {0}));
  const auto levels = h.events.recorder->named(EventSink::kLevel);
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].payload, json_float(0.5f));
}

TEST(Level, AFailedSendStillStartsANewPeak) {
  Harness h(/*pcm=*/true);
  h.events.recorder->set_delivery_result(false);
  h.clock.now += 50ms;
  h.feed(pcm_frame(1, {32767}));
  h.events.recorder->set_delivery_result(true);
  h.clock.now += 30ms;
  h.feed(pcm_frame(2, {8192}));  // 30 ms after the failed send: no report yet
  h.clock.now += 20ms;
  h.feed(pcm_frame(3, {4096}));
  const auto levels = h.events.recorder->named(EventSink::kLevel);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[1].payload, json_float(0.25f));
}

TEST(Level, ConcealedAudioCounts) {
  Harness h(/*pcm=*/false);
  ToneEncoder tone(960, 440.0, 0.8f);
  for (std::uint32_t seq = 1; seq <= 10; ++seq) {
    if (seq == 10) h.clock.now += 50ms;  // reports the tone and starts a new peak
    h.feed(make_frame(seq, tone.next()));
  }
  ASSERT_EQ(h.events.recorder->named(EventSink::kLevel).size(), 1u);
  h.clock.now += 1s;
  // The last packet is silence, so the reported peak comes from concealment
  // of the lost tone packets before it.
  ToneEncoder silence(960, 440.0, 0.0f);
  silence.next();
  h.feed(make_frame(13, silence.next()));
  const auto levels = h.events.recorder->named(EventSink::kLevel);
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_GT(levels[1].payload.get<double>(), 0.2);
}

}  // namespace
}  // namespace quorvel
