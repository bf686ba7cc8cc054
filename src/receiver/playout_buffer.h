// The short queue of mono samples between decoding (the worker thread) and
// the output device's data callback (the audio backend's thread).
#pragma once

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
class PlayoutBuffer {
 public:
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

  // How often the safety rules fired since creation: a run dry (playing
  // stopped to wait for the target again) and a cut back past the limit.
  struct Counts {
    std::uint64_t underruns = 0;
    std::uint64_t cutbacks = 0;
  };
  Counts counts() const;

  // For observation (tests, benchmarks) and the drift controller.
  std::size_t queued() const;
  bool buffering() const;
  std::size_t capacity() const;

  PlayoutBuffer(std::size_t target, std::size_t limit, std::size_t max_block = 0);

 private:
  template <class Sample>
  void fill(std::span<Sample> out, std::size_t channels);
  void append_locked(std::span<const float> block);

  const std::size_t target_;
  const std::size_t limit_;
  mutable std::mutex mutex_;
  // A ring: `size_` samples starting at `head_`, wrapping at ring_.size().
  std::vector<float> ring_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  bool buffering_ = true;
  Counts counts_;
};

}  // namespace quorvel
