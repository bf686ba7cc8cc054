// The playout buffer with a device that tells what it holds: the start at
// the target, and the catch-up after a stall starved the device.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "receiver/playout_buffer.h"

namespace quorvel {
namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kFill = 480;          // 10 ms device requests
constexpr std::size_t kDevicePacket = 960;  // 20 ms packets

// A device that plays at its rate, holds what it was given and says how much
// before each request; samples carry their index in the phone's stream, so
// what plays shows what was dropped.
class Rig {
 public:
  // The device starts holding one request of its own silence, as a sound
  // server asks for the next buffer while it still plays one; `beyond`
  // frames of latency past its stream's buffer (a sink's) play on always.
  explicit Rig(double beyond = 0)
      : buffer_(PlayoutBuffer::create(40, kRate, kDevicePacket)), held_(kFill), beyond_(beyond) {}

  void push_packets(int n) {
    for (int p = 0; p < n; ++p) {
      std::vector<float> block(kDevicePacket);
      for (float& s : block) s = static_cast<float>(next_++);
      buffer_->push_samples(block);
    }
  }

  // One request at `at` seconds; returns the first sample it played (0 for
  // silence).
  float request(double at) {
    const double played = (at - clock_) * kRate;
    held_ = std::max(0.0, held_ - played);
    clock_ = at;
    buffer_->device_ahead(static_cast<std::uint64_t>(held_), static_cast<std::uint64_t>(beyond_),
                          time(at));
    std::vector<float> out(kFill, -1.0f);  // every sample is written
    buffer_->fill_frames(std::span<float>(out), 1);
    held_ += kFill;
    last_ = out;
    return out.front();
  }

  // Regular requests from `from` for `seconds`, one packet every two.
  double run(double from, double seconds) {
    double at = from;
    for (int i = 0; at < from + seconds; ++i, at += 0.010) {
      if (i % 2 == 0) push_packets(1);
      request(at);
    }
    return at;
  }

  PlayoutBuffer& buffer() { return *buffer_; }
  const std::vector<float>& last() const { return last_; }
  double held() const { return held_; }

 private:
  static PlayoutBuffer::TimePoint time(double at) {
    return PlayoutBuffer::TimePoint(std::chrono::nanoseconds(static_cast<std::int64_t>(at * 1e9)));
  }

  std::shared_ptr<PlayoutBuffer> buffer_;
  std::int64_t next_ = 1;  // 0 is silence
  double clock_ = 0;
  double held_;
  double beyond_;
  std::vector<float> last_;
};

// What the device holds counts: playback starts once it and the queue
// reach the target, so the delay heard is the target, not the target plus
// the device's buffer.
TEST(PlayoutDevice, PlaybackStartsWhenTheQueueAndTheDevicesBufferReachTheTarget) {
  Rig rig;
  rig.push_packets(1);  // 960 queued and 480 held: short of 1920
  EXPECT_EQ(rig.request(0.0), 0.0f);
  rig.push_packets(1);  // 1920 queued, the device holding 480 of silence
  EXPECT_EQ(rig.request(0.010), 1.0f);
  const auto snapshot =
      rig.buffer().snapshot(PlayoutBuffer::TimePoint(std::chrono::milliseconds(10)));
  EXPECT_NEAR(snapshot.depth, 1920 - 480 + 960, 1.0);  // the queue left and all the device holds
}

constexpr PlayoutBuffer::TimePoint kDue(std::chrono::microseconds(33100));

// A start timed from the packets' arrival: the fill in which the first
// sample is due plays it then, to the sample, behind as much silence as
// that takes, though the queue and the device hold less than the target
// (a packet's worth less; the next packets are on their way). Nothing
// queued is dropped.
TEST(PlayoutDevice, ATimedStartPlaysItsFirstSampleWhenDueBehindSilence) {
  Rig rig;
  rig.buffer().start_at(kDue, kDevicePacket);
  rig.push_packets(1);
  EXPECT_EQ(rig.request(0.0), 0.0f);
  EXPECT_EQ(rig.request(0.010), 0.0f);
  EXPECT_TRUE(rig.buffer().buffering());
  // Heard after the 480 frames the device holds: 0.020 + 0.010 + 149 / 48000.
  rig.request(0.020);
  EXPECT_FALSE(rig.buffer().buffering());
  EXPECT_EQ(rig.last()[148], 0.0f);
  EXPECT_EQ(rig.last()[149], 1.0f);
  EXPECT_EQ(rig.last().back(), 480.0f - 149.0f);
  EXPECT_EQ(rig.buffer().queued(), 960u - (480u - 149u));
}

// A timed start that finds the queue shorter than it may be (here: not
// short at all) waits as after running dry: for the queue and the device
// to hold the target, and then starts without silence of its own.
TEST(PlayoutDevice, ATimedStartShortOfItsQueueWaitsForTheTarget) {
  Rig rig;
  rig.buffer().start_at(kDue, 0);
  rig.push_packets(1);
  EXPECT_EQ(rig.request(0.0), 0.0f);
  EXPECT_EQ(rig.request(0.010), 0.0f);
  EXPECT_EQ(rig.request(0.020), 0.0f);
  EXPECT_EQ(rig.request(0.030), 0.0f);  // due, but 960 + 480 short of 1920
  EXPECT_TRUE(rig.buffer().buffering());
  rig.push_packets(1);
  EXPECT_EQ(rig.request(0.040), 1.0f);
}

// A stall of the machine holds the device's request back past the moment
// its stream's buffer ran out, and holds the packets back with it: they
// come as a burst after the request. What the device's silence stood in
// for is dropped as the burst comes, so the delay returns to where it was;
// the device's clock, which ran on, is its position. A sink's latency past
// the stream's buffer plays on through the stall, and a silence shorter
// than it is a silence all the same.
TEST(PlayoutDevice, AfterAStallTheQueueDropsWhatTheDevicesSilenceStoodInFor) {
  const struct {
    double silence_s;
    double beyond;
  } cases[] = {{0.040, 0}, {0.005, 480}, {0.040, 960}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.silence_s << " s, " << c.beyond << " beyond");
    Rig rig(c.beyond);
    rig.push_packets(2);
    const double settled = rig.run(0.0, 3.0);  // past the settling requests
    ASSERT_EQ(rig.buffer().counts().device_gaps, 0u);
    const double held = rig.held();

    // The stream's buffer runs out `held` frames after the last request;
    // the device plays silence of its own till the stalled request comes.
    const float last_heard = rig.last().back();
    const double late = settled - 0.010 + held / kRate + c.silence_s;
    const float resumed = rig.request(late);
    rig.push_packets(3);  // the packets that waited in the socket
    const float after_burst = rig.request(late + 0.001);
    EXPECT_EQ(rig.buffer().counts().device_gaps, 1u);
    ASSERT_GT(resumed, 0.0f);
    // The silence's worth of the stream was skipped, part at the gap and
    // the rest as the burst came.
    const float skipped = (resumed - last_heard - 1) + (after_burst - resumed - kFill);
    EXPECT_NEAR(skipped, c.silence_s * kRate, 48.0f);
    // The device's position ran on through the silence (less its own first
    // silence and what lies beyond its buffer).
    const auto position = rig.buffer().snapshot(PlayoutBuffer::TimePoint{}).device;
    EXPECT_NEAR(position.played, (late + 0.001) * kRate - kFill - c.beyond, 48.0);
  }
}

// A queue that ran dry after the gap got no burst: nothing is dropped
// later on the strength of the old gap.
TEST(PlayoutDevice, WhatIsOwedLapsesWhenNoBurstComes) {
  Rig rig;
  rig.push_packets(2);
  const double settled = rig.run(0.0, 3.0);
  double at = settled - 0.010 + rig.held() / kRate + 0.040;
  rig.request(at);
  ASSERT_EQ(rig.buffer().counts().device_gaps, 1u);
  // The device asks on while no packet comes: the queue runs dry.
  for (int i = 0; i < 10; ++i) rig.request(at += 0.010);
  ASSERT_TRUE(rig.buffer().snapshot(PlayoutBuffer::TimePoint{}).buffering);
  // Then the packets come again, at their pace, and play on unbroken.
  rig.push_packets(2);
  float previous = 0;
  for (int i = 0; i < 40; ++i) {
    if (i % 2 == 0) rig.push_packets(1);
    const float now = rig.request(at += 0.010);
    if (previous > 0 && now > 0) {
      EXPECT_EQ(now - previous, static_cast<float>(kFill));
    }
    previous = now;
  }
  EXPECT_GT(previous, 0.0f);
  EXPECT_EQ(rig.buffer().counts().device_gaps, 1u);
}

}  // namespace
}  // namespace quorvel
