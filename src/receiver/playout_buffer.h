// The short queue of mono samples between decoding (the worker thread) and
// the output device's data callback (the audio backend's thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace quorvel {

// Holds playback back until target_samples are queued, plays one queued
// sample per output frame (the same value on every channel), falls back to
// silence and waits again when it runs dry, and cuts itself back to the
// newest target_samples when a push leaves more than limit_samples queued.
//
// Depths count samples at the output device's rate. One lock guards all of
// it; a push holds it for one block, a fill for one whole device buffer.
// The storage is reserved at creation for limit_samples plus the largest
// block a push will bring, so that no push ever allocates under the lock the
// output callback waits on; only a larger block than promised grows it (on
// the pushing side). Filling never allocates or frees.
//
// The device holds audio of its own ahead of what it asks for (the sound
// server's stream buffer and the card's latency). A device that says how
// much (device_ahead, before a fill) has it counted in the depth: playback
// starts, and starts again after running dry, once the queue and what the
// device holds together reach the target, so the delay heard is the target
// rather than the target plus the device's buffer.
class PlayoutBuffer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // target = max(1, latency_ms * rate / 1000) (64-bit product, truncated);
  // limit = 4 * target. Starts empty and buffering, with room for
  // limit + max_block samples.
  static std::shared_ptr<PlayoutBuffer> create(std::uint32_t latency_ms, std::uint32_t rate,
                                               std::size_t max_block = 0);

  std::size_t target_samples() const { return target_; }
  std::size_t limit_samples() const { return limit_; }

  // Appends one block (possibly empty) and enforces the limit. Never touches
  // the buffering state.
  void push_samples(std::span<const float> block);

  // Fills one device buffer of interleaved frames of `channels` samples. A
  // trailing partial frame counts as a frame. Values convert as:
  // F32 unchanged; I16 = trunc(clamp(s*32768, -32768, 32767)); U16 = I16 + 32768.
  // Silence is 0.0, 0 and 32768 respectively.
  void fill_frames(std::span<float> out, std::size_t channels);
  void fill_frames(std::span<std::int16_t> out, std::size_t channels);
  void fill_frames(std::span<std::uint16_t> out, std::size_t channels);

  // From the device's thread right before a fill: the device holds `queued`
  // frames in its stream's buffer and `beyond` more past it (see
  // DelayCallback), written before and not yet heard, at `now`. Besides
  // counting in the depth, the stream's part shows when the device ran out
  // between two fills (a stall of the machine starved it and it played
  // silence of its own): the queue then drops as much audio as that silence
  // stood in for (keeping half the target at least), as it comes, instead
  // of playing on that much later for good.
  void device_ahead(std::uint64_t queued, std::uint64_t beyond, TimePoint now);

  // While the first start is held back: the queue's oldest sample is to be
  // heard at `heard`. Packets bring 20 ms at a time, so the queue and what
  // the device holds seldom reach the target just as it is due; a fill that
  // told what the device holds then starts playback once that time falls
  // within it, with as much silence in front of the first sample as makes
  // it heard then (never more than the target): the run starts at its
  // target to the sample, and no audio is dropped. That takes the queue,
  // the device and the silence to hold the target less `short_by` samples
  // at least (the rest is on its way); a start that finds less, having
  // waited past its time, and one without a told fill start as after
  // running dry, once the queue and the device hold the target.
  void start_at(TimePoint heard, std::size_t short_by);

  // How often the safety rules fired since creation: a run dry (playing
  // stopped to wait for the target again) and a cut back past the limit.
  struct Counts {
    std::uint64_t underruns = 0;
    std::uint64_t cutbacks = 0;
    std::uint64_t device_gaps = 0;  // the device ran out and the queue caught up
  };
  Counts counts() const;

  // For observation (tests, benchmarks) and the drift controller.
  std::size_t queued() const;
  bool buffering() const;
  std::size_t capacity() const;

  // A device's first fills that told what it held: its sound server's
  // latency figure settles over them (about a second of requests), so
  // neither its position nor a gap it seems to show is trusted yet.
  static constexpr std::uint64_t kSettlingFills = 200;

  // The device's played position as of its last fill that told what it
  // held: frames taken from the buffer before that fill (silence included)
  // less the frames it held ahead, plus the silence it played of its own
  // when it ran out (so the position follows the device's clock), and when.
  // `fills` counts such fills (0: none yet).
  struct DevicePosition {
    double played = 0;
    TimePoint at{};
    std::uint64_t fills = 0;
  };

  // What the drift controller reads after each packet, under one lock:
  // the counts, whether playback is held back, the depth in samples at
  // `now` (queued, plus what the device held after its last fill less what
  // it has played since at the nominal rate, never below nothing; just the
  // queue for a device that does not tell) and the device's position.
  struct Snapshot {
    Counts counts;
    bool buffering = true;
    bool started = false;    // playback began at least once
    std::size_t queued = 0;  // the queue alone
    double depth = 0;
    DevicePosition device;
  };
  Snapshot snapshot(TimePoint now) const;

  // `rate`: the device's rate, for what it plays between fills (0: unknown,
  // the device's buffer is then counted as of its last fill).
  PlayoutBuffer(std::size_t target, std::size_t limit, std::size_t max_block = 0,
                std::uint32_t rate = 0);

 private:
  template <class Sample>
  void fill(std::span<Sample> out, std::size_t channels);
  void append_locked(std::span<const float> block);

  double device_holds_locked(TimePoint now) const;
  // Before a fill the device told what it holds: drops what its own silence
  // stood in for if it ran out since the last one, keeping what this fill
  // of `frames` plays.
  void catch_up_locked(std::size_t frames);

  const std::size_t target_;
  const std::size_t limit_;
  const double rate_;
  mutable std::mutex mutex_;
  // A ring: `size_` samples starting at `head_`, wrapping at ring_.size().
  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool buffering_ = true;
  bool started_ = false;
  bool start_set_ = false;
  TimePoint start_at_{};
  double start_short_by_ = 0;
  Counts counts_;
  // The device's side: told before the next fill, and as of the last one.
  bool told_ = false;
  double told_queued_ = 0;
  double told_beyond_ = 0;
  TimePoint told_at_{};
  std::uint64_t taken_ = 0;       // frames the device took, silence included
  double queued_after_fill_ = 0;  // in the stream's buffer after its last told fill
  double beyond_after_fill_ = 0;  // past it
  double own_silence_ = 0;        // frames the device played of its own, run out
  double owed_ = 0;               // of those, frames the queue has yet to drop
  TimePoint owed_since_{};
  TimePoint first_told_at_{};  // the first fill that told what the device held
  DevicePosition position_;    // as of that fill
};

}  // namespace quorvel
