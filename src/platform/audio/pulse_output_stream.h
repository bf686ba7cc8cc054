// A playback stream on one PulseAudio sink, fed by a DataCallback.
#pragma once

#include <pulse/introspect.h>
#include <pulse/stream.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/audio_host.h"
#include "platform/audio/pulse_loop.h"

namespace quorvel {

// What the server reports about a playing stream's buffering.
struct PulseStreamTiming {
  // How long a sample written now takes until it is played: the stream's
  // queued data plus the sink's own latency.
  std::chrono::microseconds latency{0};
  // The target length of the server-side buffer the server granted.
  std::chrono::microseconds target_length{0};
  // The size of the requests the server makes (minimum request).
  std::chrono::microseconds minimum_request{0};
};

// Built connected but corked: the server holds it silent and the data
// callback is not called before play(). The sample format follows the
// callback: float -> float32, int16 -> s16, uint16 -> s16 as well (the server
// has no unsigned 16-bit format; the callback fills a scratch buffer that is
// converted by inverting the top bit, which is exact). Channels and rate come
// from the StreamConfig, with the default channel map for that count.
//
// The server buffer aims at about 20 ms. The stream is pinned to its sink:
// when the sink goes away the stream ends instead of moving to another
// device, and the error callback reports the "no longer available" text.
//
// Before each call of the data callback the delay callback (when given) is
// told the stream's latency as the server reports it (interpolated between
// its timing updates), in frames: what was written and not yet played as
// `queued`, the sink's own latency as `beyond`. Until the server has sent
// timing data it is not called.
//
// The callbacks run on the stream's own main-loop thread with that loop's
// lock held; the data callback is given at most kMaxChunkFrames frames per
// call, the error callback runs at most once. Neither may destroy the stream
// or wait for a thread that is calling into it. Exceptions thrown by a callback are swallowed (the
// buffer concerned is played as silence).
class PulseOutputStream final : public OutputStream {
 public:
  static constexpr std::size_t kMaxChunkFrames = 4096;
  static constexpr std::chrono::microseconds kTargetLength{20000};

  // Errors: "The requested stream configuration is not supported by the
  // device." (no channels, too many, or a rate the server cannot take), the
  // "no longer available" text (no such sink), or the backend-specific text.
  static Result<std::unique_ptr<PulseOutputStream>> build(const AudioDevice& device,
                                                          const StreamConfig& config,
                                                          DataCallback data, ErrorCallback error,
                                                          DelayCallback delay = {});

  // Stops playback and the main-loop thread; after it returns no callback
  // runs and both have been released.
  ~PulseOutputStream() override;
  PulseOutputStream(const PulseOutputStream&) = delete;
  PulseOutputStream& operator=(const PulseOutputStream&) = delete;

  // Uncorks the stream and fills the server buffer. A second call does
  // nothing. Errors: "the device associated with the stream is no longer
  // available" or the backend-specific text.
  Status play() override;

  // The server's current view of the stream, once it has timing data.
  Result<PulseStreamTiming> timing();

 private:
  PulseOutputStream(std::unique_ptr<pulse::Connection> connection, DataCallback data,
                    ErrorCallback error, DelayCallback delay, std::string sink);
  // Tells the delay callback the stream's latency; main-loop thread.
  void tell_delay();

  // Creates and connects the pa_stream; lock held.
  Status connect_locked(const pa_sample_spec& sample_spec);
  // Writes up to `bytes` into the server buffer; main-loop thread.
  void write(std::size_t bytes);
  // Fills `samples` samples at `out` from the data callback.
  void fill(void* out, std::size_t samples) noexcept;
  // Stream failed while built: works out the text and hands it to the error
  // callback; main-loop thread.
  void on_failed(int pa_error);
  void report(const std::string& text);

  static void on_state(pa_stream* stream, void* userdata);
  static void on_write(pa_stream* stream, std::size_t bytes, void* userdata);
  static void on_uncorked(pa_stream* stream, int success, void* userdata);
  static void on_killed_sink_info(pa_context* context, const pa_sink_info* info, int eol,
                                  void* userdata);

  std::unique_ptr<pulse::Connection> connection_;
  DataCallback data_;
  ErrorCallback error_;
  DelayCallback delay_;
  const std::string sink_;
  pa_stream* stream_ = nullptr;
  std::size_t frame_bytes_ = 0;
  std::uint32_t rate_ = 0;
  // Unsigned 16-bit samples on their way to the signed stream format.
  std::vector<std::uint16_t> unsigned_scratch_;

  // Guarded by the main-loop lock.
  bool built_ = false;    // failures go to the error callback from now on
  bool playing_ = false;  // write requests are served from now on
  bool failure_seen_ = false;
  bool reported_ = false;

  std::atomic<bool> closing_{false};
};

}  // namespace quorvel
