/*
 * Records a PulseAudio source on a background thread that appends each fragment to a shared vector
 * and signals a condition variable. The starter waits on that variable for the first fragment, and
 * later callers wait on it for whatever they need to see in the samples. One mutex guards the
 * samples, the flags and the failure text, while the blocking read runs outside it. After a failed
 * read the thread ends and the failure text stays set.
 */
#include "support/pulse_capture.h"

#include <pulse/error.h>

#include <algorithm>

namespace quorvel::testing {
namespace {

constexpr std::uint64_t kFragmentUsec = 10000;

}  // namespace

Result<std::unique_ptr<PulseCapture>> PulseCapture::start(
    const std::string& source, std::uint32_t rate, std::uint16_t channels,
    std::chrono::milliseconds warmup_timeout) {
  pa_sample_spec sample_spec{};
  sample_spec.format = PA_SAMPLE_FLOAT32NE;
  sample_spec.rate = rate;
  sample_spec.channels = static_cast<std::uint8_t>(channels);
  if (!pa_sample_spec_valid(&sample_spec)) return make_error("capture: invalid sample format");
  pa_buffer_attr attr{};
  // All ones asks the server for its default; for recording, fragsize is the field that sets how
  // often data arrives.
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(-1);
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &sample_spec));
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, "quorvel-test-capture", PA_STREAM_RECORD, source.c_str(),
                    "monitor capture", &sample_spec, nullptr, &attr, &error);
  if (stream == nullptr) {
    return make_error("capture: cannot record " + source + ": " + pa_strerror(error));
  }
  // Owns the stream from here on, so the error returns below free it through the destructor.
  std::unique_ptr<PulseCapture> capture(new PulseCapture(stream, rate, channels));
  capture->thread_ = std::thread([raw = capture.get()] { raw->run(); });

  // Declared after `capture`, so on an error return it is released before the destructor locks the
  // same mutex.
  std::unique_lock lock(capture->mutex_);
  const bool started = capture->changed_.wait_for(
      lock, warmup_timeout, [&] { return capture->flowing_ || !capture->failure_.empty(); });
  // Checked before the timeout, so a read error is reported as itself.
  if (!capture->failure_.empty()) return make_error(capture->failure_);
  if (!started) {
    return make_error("capture: no data from " + source + " within " +
                      std::to_string(warmup_timeout.count()) + " ms");
  }
  lock.unlock();
  return capture;
}

PulseCapture::PulseCapture(pa_simple* stream, std::uint32_t rate, std::uint16_t channels)
    : stream_(stream), rate_(rate), channels_(channels) {}

PulseCapture::~PulseCapture() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  // The monitor keeps delivering a fragment every ~10 ms, and a read on a
  // source that went away fails, so the reader notices stop_ soon.
  if (thread_.joinable()) thread_.join();
  // Only after the join, since run() uses the stream without the lock.
  pa_simple_free(stream_);
}

void PulseCapture::run() {
  const std::size_t fragment_frames = rate_ * kFragmentUsec / 1000000;
  // At 44100 Hz and 2 channels this is 441 frames, or 882 floats. Rates under 100 Hz would round
  // down to no frames, hence the minimum of one.
  std::vector<float> fragment(std::max<std::size_t>(1, fragment_frames) * channels_);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
    }
    int error = 0;
    if (pa_simple_read(stream_, fragment.data(), fragment.size() * sizeof(float), &error) < 0) {
      std::lock_guard lock(mutex_);
      failure_ = std::string("capture: read failed: ") + pa_strerror(error);
      changed_.notify_all();
      return;
    }
    std::lock_guard lock(mutex_);
    flowing_ = true;
    samples_.insert(samples_.end(), fragment.begin(), fragment.end());
    changed_.notify_all();
  }
}

bool PulseCapture::wait_until(const std::function<bool(std::span<const float>)>& done,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `done` is asked again because the wait also ends on a failure; samples that already satisfy it
  // count even then. It can run many times over the same samples, so it should not depend on being
  // called once.
  return changed_.wait_for(lock, timeout, [&] { return done(samples_) || !failure_.empty(); }) &&
         done(samples_);
}

std::vector<float> PulseCapture::samples() const {
  std::lock_guard lock(mutex_);
  return samples_;
}

void PulseCapture::clear() {
  std::lock_guard lock(mutex_);
  samples_.clear();
}

std::string PulseCapture::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace quorvel::testing
