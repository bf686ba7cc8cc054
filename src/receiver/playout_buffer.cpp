#include "receiver/playout_buffer.h"

#include <algorithm>
#include <cmath>

namespace quorvel {
namespace {

float to_sample(float s, float*) {
  return s;
}

std::int16_t to_i16(float s) {
  // Comparisons first so that NaN and huge values never reach the cast.
  const float scaled = s * 32768.0f;
  if (!(scaled > -32768.0f)) return scaled != scaled ? 0 : -32768;
  if (!(scaled < 32767.0f)) return 32767;
  return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

std::int16_t to_sample(float s, std::int16_t*) {
  return to_i16(s);
}

std::uint16_t to_sample(float s, std::uint16_t*) {
  return static_cast<std::uint16_t>(static_cast<std::uint16_t>(to_i16(s)) ^ 0x8000u);
}

// A device that by our reckoning ran out this long before a fill did play
// silence of its own: less is within the sound server's own timing noise
// (its latency figure is interpolated; a calm server's never strays below
// the expectation by a millisecond here), and dropping audio then would
// cut the sound where the device played on. More is not waited for: each
// silence left out leaves the delay that much higher for the slow loop to
// drain (a stall of the machine can starve the server a dozen times in a
// second), and the device's position that much behind its clock.
constexpr double kDeviceGapSeconds = 0.001;
// How long a sound server's latency figure takes to settle after the start.
constexpr double kSettlingSeconds = 2.0;
// How long the audio a device's silence stood in for may take to come.
constexpr double kOwedSeconds = 0.5;

double seconds_between(PlayoutBuffer::TimePoint from, PlayoutBuffer::TimePoint to) {
  return std::chrono::duration<double>(to - from).count();
}

template <class Sample>
constexpr Sample silence() {
  if constexpr (std::is_same_v<Sample, std::uint16_t>) {
    return 32768;
  } else {
    return Sample{0};
  }
}

}  // namespace

std::shared_ptr<PlayoutBuffer> PlayoutBuffer::create(std::uint32_t latency_ms, std::uint32_t rate,
                                                     std::size_t max_block) {
  const std::uint64_t product = static_cast<std::uint64_t>(latency_ms) * rate / 1000;
  const std::size_t target = std::max<std::uint64_t>(1, product);
  return std::make_shared<PlayoutBuffer>(target, 4 * target, max_block, rate);
}

PlayoutBuffer::PlayoutBuffer(std::size_t target, std::size_t limit, std::size_t max_block,
                             std::uint32_t rate)
    : target_(target), limit_(limit), rate_(rate), ring_(max_block > 0 ? limit + max_block : 0) {}

void PlayoutBuffer::device_ahead(std::uint64_t queued, std::uint64_t beyond, TimePoint now) {
  std::lock_guard lock(mutex_);
  told_ = true;
  told_queued_ = static_cast<double>(queued);
  told_beyond_ = static_cast<double>(beyond);
  told_at_ = now;
}

void PlayoutBuffer::start_at(TimePoint heard, std::size_t short_by) {
  std::lock_guard lock(mutex_);
  if (started_) return;
  start_set_ = true;
  start_at_ = heard;
  start_short_by_ = static_cast<double>(short_by);
}

double PlayoutBuffer::device_holds_locked(TimePoint now) const {
  if (position_.fills == 0) return 0.0;
  const double played = rate_ > 0 ? seconds_between(position_.at, now) * rate_ : 0.0;
  return std::max(0.0, queued_after_fill_ + beyond_after_fill_ - played);
}

void PlayoutBuffer::catch_up_locked(std::size_t frames) {
  // A sound server asking every 5 ms gets through the settling fills in a
  // second, while its latency figure may still settle: time counts too.
  if (position_.fills < kSettlingFills || rate_ <= 0 ||
      seconds_between(first_told_at_, told_at_) < kSettlingSeconds) {
    return;
  }
  // By what its stream's buffer held after the last fill and the time
  // since, the device ran out only when a stall kept this fill away; what
  // the buffer holds beyond that expectation is silence of its own, played
  // while it had none of ours. (What lies beyond the buffer, the sink's own
  // latency, plays on regardless and does not run down.)
  const double expected = queued_after_fill_ - seconds_between(position_.at, told_at_) * rate_;
  if (expected < -kDeviceGapSeconds * rate_) {
    const double starved = told_queued_ - expected;
    // The device's clock ran on through that silence: its position counts
    // it, or each stall would read as the device's clock falling behind.
    own_silence_ += starved;
    owed_ += starved;
    owed_since_ = told_at_;
    ++counts_.device_gaps;
  }
  // The stall that starved the device held up the packets too: most of
  // the audio the silence stood in for is still on its way (in the
  // socket, or in the phone's next burst) when the device asks again. So
  // what is owed is dropped as it comes, over the next fills, for as long
  // as a burst takes; a queue that ran dry meanwhile got no burst.
  if (owed_ < 1.0) return;
  if (buffering_ || seconds_between(owed_since_, told_at_) > kOwedSeconds) {
    owed_ = 0;
    return;
  }
  // Dropping it all puts the delay back where it was; but never below half
  // the target, should the device's report have been wrong, nor so far
  // that this very fill runs dry: a silence of ours right after the
  // device's own would only lengthen the gap the stall made. What cannot
  // go now goes with the burst.
  const double room = std::min(
      static_cast<double>(size_) + told_queued_ + told_beyond_ - static_cast<double>(target_) / 2,
      static_cast<double>(size_) - static_cast<double>(frames));
  if (size_ == 0 || room < 1.0) return;
  const auto drop = std::min(size_, static_cast<std::size_t>(std::min(owed_, room)));
  head_ = (head_ + drop) % ring_.size();
  size_ -= drop;
  owed_ -= static_cast<double>(drop);
}

void PlayoutBuffer::append_locked(std::span<const float> block) {
  if (block.empty()) return;
  const std::size_t needed = size_ + block.size();
  if (needed > ring_.size()) {
    // Only a block larger than the one promised at creation gets here: grow
    // by doubling and unwrap into the new storage.
    std::vector<float> grown(std::max<std::size_t>({needed, 2 * ring_.size(), 1024}));
    for (std::size_t i = 0; i < size_; ++i) grown[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(grown);
    head_ = 0;
  }
  const std::size_t cap = ring_.size();
  std::size_t tail = (head_ + size_) % cap;
  std::size_t first = std::min(block.size(), cap - tail);
  std::copy_n(block.begin(), first, ring_.begin() + tail);
  std::copy(block.begin() + first, block.end(), ring_.begin());
  size_ += block.size();
}

void PlayoutBuffer::push_samples(std::span<const float> block) {
  std::lock_guard lock(mutex_);
  append_locked(block);
  if (size_ > limit_) {
    // Drop the oldest in one step; the newest target_ samples survive.
    const std::size_t drop = size_ - target_;
    head_ = (head_ + drop) % ring_.size();
    size_ = target_;
    ++counts_.cutbacks;
  }
}

template <class Sample>
void PlayoutBuffer::fill(std::span<Sample> out, std::size_t channels) {
  if (channels == 0) {
    // A device without channels has no frames to feed; keep it silent.
    std::fill(out.begin(), out.end(), silence<Sample>());
    return;
  }
  const std::size_t frames = (out.size() + channels - 1) / channels;
  std::lock_guard lock(mutex_);
  double ahead = 0;
  const bool ahead_known = told_;
  if (told_) {
    told_ = false;
    ahead = told_queued_ + told_beyond_;
    if (position_.fills == 0) first_told_at_ = told_at_;
    catch_up_locked(frames);
    position_ = {static_cast<double>(taken_) - ahead + own_silence_, told_at_, position_.fills + 1};
    queued_after_fill_ = told_queued_ + static_cast<double>(frames);
    beyond_after_fill_ = told_beyond_;
  }
  taken_ += frames;
  std::size_t frame = 0;
  if (buffering_ && !started_ && start_set_ && ahead_known && rate_ > 0 && size_ > 0) {
    // What this fill plays first is heard after `ahead` frames.
    const double pad = std::min(seconds_between(told_at_, start_at_) * rate_ - ahead,
                                static_cast<double>(target_));
    if (pad >= static_cast<double>(frames)) {
      std::fill(out.begin(), out.end(), silence<Sample>());
      return;
    }
    if (static_cast<double>(size_) + ahead + std::max(pad, 0.0) >=
        static_cast<double>(target_) - start_short_by_) {
      frame = pad > 0 ? static_cast<std::size_t>(std::lround(pad)) : 0;
      std::fill_n(out.begin(), std::min(out.size(), frame * channels), silence<Sample>());
      buffering_ = false;
      started_ = true;
    }
  }
  while (frame < frames) {
    // The first sample played now is heard after what the device holds.
    if (buffering_ &&
        (size_ == 0 || static_cast<double>(size_) + ahead < static_cast<double>(target_))) {
      // Still filling up: the rest of this buffer is silence.
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(frame * channels), out.end(),
                silence<Sample>());
      return;
    }
    buffering_ = false;
    started_ = true;
    if (size_ == 0) {
      buffering_ = true;
      ++counts_.underruns;
      continue;
    }
    // A run of queued samples, up to the ring's end, converted in one loop
    // the compiler can vectorise; this runs on the device's thread under
    // the lock the pushing side waits on.
    const std::size_t run = std::min({frames - frame, size_, ring_.size() - head_});
    const float* from = ring_.data() + head_;
    Sample* to = out.data() + frame * channels;
    if (channels == 1) {
      for (std::size_t i = 0; i < run; ++i)
        to[i] = to_sample(from[i], static_cast<Sample*>(nullptr));
    } else {
      for (std::size_t i = 0; i < run; ++i) {
        const Sample value = to_sample(from[i], static_cast<Sample*>(nullptr));
        const std::size_t first = i * channels;
        const std::size_t end = std::min(out.size() - frame * channels, first + channels);
        std::fill(to + first, to + end, value);
      }
    }
    head_ += run;
    if (head_ == ring_.size()) head_ = 0;
    size_ -= run;
    frame += run;
  }
}

void PlayoutBuffer::fill_frames(std::span<float> out, std::size_t channels) {
  fill(out, channels);
}
void PlayoutBuffer::fill_frames(std::span<std::int16_t> out, std::size_t channels) {
  fill(out, channels);
}
void PlayoutBuffer::fill_frames(std::span<std::uint16_t> out, std::size_t channels) {
  fill(out, channels);
}

std::size_t PlayoutBuffer::queued() const {
  std::lock_guard lock(mutex_);
  return size_;
}

PlayoutBuffer::Counts PlayoutBuffer::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

std::size_t PlayoutBuffer::capacity() const {
  std::lock_guard lock(mutex_);
  return ring_.size();
}

PlayoutBuffer::Snapshot PlayoutBuffer::snapshot(TimePoint now) const {
  std::lock_guard lock(mutex_);
  return {
      counts_,  buffering_, started_, size_, static_cast<double>(size_) + device_holds_locked(now),
      position_};
}

bool PlayoutBuffer::buffering() const {
  std::lock_guard lock(mutex_);
  return buffering_;
}

}  // namespace quorvel
