/*
 * Ties a PlayoutBuffer to a device stream through three callbacks: one fills the device's sample
 * blocks, one reports stream errors and one passes on the device's delay. The buffer is the only
 * state they share. The format is settled before the host is asked for anything, so an unsupported
 * one returns an error with no stream built.
 */
#include "receiver/output_stream.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace quorvel {

Result<std::unique_ptr<OutputStream>> open_output_stream(
    AudioHost& host, const AudioDevice& device, const OutputConfig& config,
    std::shared_ptr<PlayoutBuffer> buffer,
    std::function<void(const std::string& text)> on_failure) {
  const std::size_t channels = config.stream.channels;
  DataCallback data;
  switch (config.format) {
    case SampleFormat::F32:
    case SampleFormat::I24:
    case SampleFormat::I32:
      // The lambda copies the shared pointer, so the buffer lives as long as the callback does,
      // even after the caller lets go of its own reference.
      data = [buffer, channels](std::span<float> out) { buffer->fill_frames(out, channels); };
      break;
    case SampleFormat::I16:
      data = [buffer, channels](std::span<std::int16_t> out) {
        buffer->fill_frames(out, channels);
      };
      break;
    case SampleFormat::U16:
      data = [buffer, channels](std::span<std::uint16_t> out) {
        buffer->fill_frames(out, channels);
      };
      break;
    default:
      return make_error("unsupported output sample format: " +
                        std::string(sample_format_name(config.format)));
  }
  ErrorCallback on_error = [on_failure = std::move(on_failure)](const std::string& text) {
    // The one log line of the host: one write, so lines from two streams
    // never interleave mid-line.
    const std::string line = "stream error: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (on_failure) on_failure(text);
  };
  // The time is read when the report arrives, so the buffer can relate both figures to that
  // moment.
  DelayCallback delay = [buffer](std::uint64_t queued, std::uint64_t beyond) {
    buffer->device_ahead(queued, beyond, std::chrono::steady_clock::now());
  };
  return host.build_output_stream(device, config.stream, std::move(data), std::move(on_error),
                                  std::move(delay));
}

}  // namespace quorvel
