#include "platform/audio/pulse_output_stream.h"

#include <pulse/channelmap.h>
#include <pulse/introspect.h>
#include <pulse/sample.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvel {
namespace {

constexpr const char* kStreamClientName = "quorvel";
constexpr const char* kStreamName = "quorvel playback";
constexpr std::string_view kUnsupportedConfigText =
    "The requested stream configuration is not supported by the device.";
constexpr std::string_view kPlayDeviceGoneText =
    "the device associated with the stream is no longer available";
// A small request size keeps the sink's own buffer short under the 20 ms
// target: the server splits the target into sink latency and two requests.
constexpr std::chrono::microseconds kMinimumRequest{5000};

using FloatCallback = std::function<void(std::span<float>)>;
using SignedCallback = std::function<void(std::span<std::int16_t>)>;
using UnsignedCallback = std::function<void(std::span<std::uint16_t>)>;

// The stream's waits pass one of these to a completion callback.
struct UncorkRequest {
  PulseOutputStream* stream;
  pulse::Connection* connection;
  bool success = false;
};

}  // namespace

PulseOutputStream::PulseOutputStream(std::unique_ptr<pulse::Connection> connection,
                                     DataCallback data, ErrorCallback error, DelayCallback delay,
                                     std::string sink)
    : connection_(std::move(connection)),
      data_(std::move(data)),
      error_(std::move(error)),
      delay_(std::move(delay)),
      sink_(std::move(sink)) {}

Result<std::unique_ptr<PulseOutputStream>> PulseOutputStream::build(const AudioDevice& device,
                                                                    const StreamConfig& config,
                                                                    DataCallback data,
                                                                    ErrorCallback error,
                                                                    DelayCallback delay) {
  // An empty sink name would let the server pick its default sink.
  if (device.key.empty()) return make_error(std::string(kDeviceGoneText));

  pa_sample_spec sample_spec{};
  sample_spec.format =
      std::holds_alternative<FloatCallback>(data) ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
  sample_spec.rate = config.sample_rate;
  sample_spec.channels = static_cast<std::uint8_t>(std::min<std::uint16_t>(config.channels, 255));
  if (config.channels == 0 || config.channels > PA_CHANNELS_MAX ||
      !pa_sample_spec_valid(&sample_spec)) {
    return make_error(std::string(kUnsupportedConfigText));
  }

  auto connection = pulse::Connection::open(kStreamClientName);
  if (!connection) return std::move(connection).take_error();
  const bool unsigned_samples = std::holds_alternative<UnsignedCallback>(data);
  std::unique_ptr<PulseOutputStream> stream(new PulseOutputStream(
      std::move(*connection), std::move(data), std::move(error), std::move(delay), device.key));
  stream->frame_bytes_ = pa_frame_size(&sample_spec);
  stream->rate_ = sample_spec.rate;
  // Allocated here, once: the write path must not allocate.
  if (unsigned_samples) stream->unsigned_scratch_.resize(kMaxChunkFrames * sample_spec.channels);

  Status connected;
  {
    pulse::MainLoopLock lock(stream->connection_->loop());
    connected = stream->connect_locked(sample_spec);
    if (connected) stream->built_ = true;
  }
  // A failed stream is torn down only after the lock is released: the
  // teardown joins the main-loop thread.
  if (!connected) return std::move(connected).take_error();
  return stream;
}

Status PulseOutputStream::connect_locked(const pa_sample_spec& sample_spec) {
  pulse::Connection& c = *connection_;
  pa_channel_map map;
  // Never fails: counts without a standard layout get auxiliary positions.
  pa_channel_map_init_extend(&map, sample_spec.channels, PA_CHANNEL_MAP_DEFAULT);
  stream_ = pa_stream_new(c.context(), kStreamName, &sample_spec, &map);
  if (stream_ == nullptr) return make_error(pulse::backend_error_text(c.last_error()));
  pa_stream_set_state_callback(stream_, &PulseOutputStream::on_state, this);
  pa_stream_set_write_callback(stream_, &PulseOutputStream::on_write, this);

  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLength.count(), &sample_spec));
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kMinimumRequest.count(), &sample_spec));
  attr.fragsize = static_cast<std::uint32_t>(-1);
  // Corked: silent until play(). Pinned (no move): audio meant for a
  // virtual cable must never spill onto speakers when the cable goes.
  const auto flags = static_cast<pa_stream_flags_t>(
      PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE |
      PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
  if (pa_stream_connect_playback(stream_, sink_.c_str(), &attr, flags, nullptr, nullptr) < 0) {
    return make_error(pulse::error_text(c.last_error()));
  }
  for (;;) {
    const pa_stream_state_t state = pa_stream_get_state(stream_);
    if (state == PA_STREAM_READY) return {};
    if (!PA_STREAM_IS_GOOD(state)) return make_error(pulse::error_text(c.last_error()));
    c.wait_for_wake();
  }
}

PulseOutputStream::~PulseOutputStream() {
  closing_ = true;
  if (connection_) {
    {
      pulse::MainLoopLock lock(connection_->loop());
      if (stream_ != nullptr) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    // Joins the main-loop thread: from here on no callback runs.
    connection_.reset();
  }
  // data_ and error_, with what they captured, go with the members.
}

Status PulseOutputStream::play() {
  pulse::MainLoopLock lock(connection_->loop());
  if (playing_) return {};
  auto failure = [this]() -> Status {
    const int error = connection_->last_error();
    if (error == PA_ERR_KILLED || error == PA_ERR_NOENTITY) {
      return make_error(std::string(kPlayDeviceGoneText));
    }
    return make_error(pulse::backend_error_text(error));
  };
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) return failure();
  // Timing data before the first write: the buffer counts what the stream
  // holds when it decides to start playing, and without it would count
  // nothing and start that much too deep.
  if (delay_) {
    connection_->wait(pa_stream_update_timing_info(
        stream_,
        [](pa_stream*, int, void* userdata) { static_cast<pulse::Connection*>(userdata)->wake(); },
        connection_.get()));
  }
  UncorkRequest request{this, connection_.get()};
  playing_ = true;
  const bool done =
      connection_->wait(pa_stream_cork(stream_, 0, &PulseOutputStream::on_uncorked, &request));
  if (!done || !request.success) {
    playing_ = false;
    return failure();
  }
  return {};
}

Result<PulseStreamTiming> PulseOutputStream::timing() {
  pulse::MainLoopLock lock(connection_->loop());
  if (stream_ == nullptr || pa_stream_get_state(stream_) != PA_STREAM_READY) {
    return make_error(pulse::backend_error_text(connection_->last_error()));
  }
  pa_usec_t latency = 0;
  int negative = 0;
  if (pa_stream_get_latency(stream_, &latency, &negative) < 0) {
    return make_error(pulse::backend_error_text(connection_->last_error()));
  }
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(stream_);
  const pa_sample_spec* sample_spec = pa_stream_get_sample_spec(stream_);
  PulseStreamTiming timing;
  timing.latency = std::chrono::microseconds(negative != 0 ? 0 : latency);
  if (attr != nullptr && sample_spec != nullptr) {
    timing.target_length = std::chrono::microseconds(pa_bytes_to_usec(attr->tlength, sample_spec));
    timing.minimum_request = std::chrono::microseconds(pa_bytes_to_usec(attr->minreq, sample_spec));
  }
  return timing;
}

void PulseOutputStream::write(std::size_t bytes) {
  const std::size_t max_chunk = kMaxChunkFrames * frame_bytes_;
  // The server may hand out less than asked for: keep going until the whole
  // request is written.
  while (bytes >= frame_bytes_) {
    const std::size_t wanted = std::min(bytes, max_chunk);
    void* buffer = nullptr;
    std::size_t size = wanted;
    if (pa_stream_begin_write(stream_, &buffer, &size) < 0 || buffer == nullptr) return;
    size = std::min(size, wanted);
    size -= size % frame_bytes_;
    if (size == 0) {
      pa_stream_cancel_write(stream_);
      return;
    }
    const std::size_t sample_bytes = std::holds_alternative<FloatCallback>(data_) ? 4 : 2;
    tell_delay();
    fill(buffer, size / sample_bytes);
    if (pa_stream_write(stream_, buffer, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      pa_stream_cancel_write(stream_);
      return;
    }
    bytes -= size;
  }
}

void PulseOutputStream::tell_delay() {
  if (!delay_) return;
  pa_usec_t latency = 0;
  int negative = 0;
  // Fails (no data) until the first timing update has come; costs no round
  // trip: the stream interpolates from its last update.
  if (pa_stream_get_latency(stream_, &latency, &negative) < 0) return;
  // The figure is the sink's latency plus what the stream's buffer holds;
  // negative when the stream ran out and its read index passed ours.
  const pa_usec_t total = negative != 0 ? 0 : latency;
  const pa_timing_info* timing = pa_stream_get_timing_info(stream_);
  const pa_usec_t sink = timing != nullptr ? std::min(total, timing->sink_usec) : 0;
  try {
    delay_((total - sink) * rate_ / 1000000, sink * rate_ / 1000000);
  } catch (...) {
  }
}

void PulseOutputStream::fill(void* out, std::size_t samples) noexcept {
  // The server's write buffers are pointer-aligned, enough for these types.
  try {
    std::visit(
        [&](auto& callback) {
          using Callback = std::decay_t<decltype(callback)>;
          if (!callback) throw std::bad_function_call();
          if constexpr (std::is_same_v<Callback, FloatCallback>) {
            callback(std::span<float>(static_cast<float*>(out), samples));
          } else if constexpr (std::is_same_v<Callback, SignedCallback>) {
            callback(std::span<std::int16_t>(static_cast<std::int16_t*>(out), samples));
          } else {
            const std::span<std::uint16_t> scratch(unsigned_scratch_.data(), samples);
            callback(scratch);
            auto* signed_out = static_cast<std::int16_t*>(out);
            for (std::size_t i = 0; i < samples; ++i) {
              signed_out[i] = static_cast<std::int16_t>(scratch[i] ^ 0x8000u);
            }
          }
        },
        data_);
  } catch (...) {
    const std::size_t sample_bytes = std::holds_alternative<FloatCallback>(data_) ? 4 : 2;
    std::memset(out, 0, samples * sample_bytes);
  }
}

void PulseOutputStream::on_state(pa_stream* stream, void* userdata) {
  auto* self = static_cast<PulseOutputStream*>(userdata);
  self->connection_->wake();
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
  if (!self->built_ || self->closing_ || self->failure_seen_) return;
  self->failure_seen_ = true;
  self->on_failed(self->connection_->last_error());
}

void PulseOutputStream::on_write(pa_stream* /*stream*/, std::size_t bytes, void* userdata) {
  auto* self = static_cast<PulseOutputStream*>(userdata);
  // Requests made while corked are served by play() in one go.
  if (self->playing_) self->write(bytes);
}

void PulseOutputStream::on_uncorked(pa_stream* stream, int success, void* userdata) {
  auto* request = static_cast<UncorkRequest*>(userdata);
  request->success = success != 0;
  if (request->success) {
    const std::size_t writable = pa_stream_writable_size(stream);
    if (writable != static_cast<std::size_t>(-1)) request->stream->write(writable);
  }
  request->connection->wake();
}

void PulseOutputStream::on_failed(int pa_error) {
  if (pa_error == PA_ERR_KILLED) {
    // The server ends a pinned stream when its sink goes, but a user can
    // also end just the stream: the sink's presence tells which.
    pa_operation* op = pa_context_get_sink_info_by_name(
        connection_->context(), sink_.c_str(), &PulseOutputStream::on_killed_sink_info, this);
    if (op != nullptr) {
      pa_operation_unref(op);
      return;
    }
    report(std::string(kDeviceGoneText));
    return;
  }
  report(pulse::error_text(pa_error));
}

void PulseOutputStream::on_killed_sink_info(pa_context* /*context*/, const pa_sink_info* info,
                                            int eol, void* userdata) {
  auto* self = static_cast<PulseOutputStream*>(userdata);
  if (self->closing_ || self->reported_) return;
  if (eol == 0 && info != nullptr) {
    self->report(pulse::backend_error_text(PA_ERR_KILLED));
  } else if (eol != 0) {
    self->report(std::string(kDeviceGoneText));
  }
}

void PulseOutputStream::report(const std::string& text) {
  if (reported_ || closing_ || !error_) return;
  reported_ = true;
  // Runs on the main-loop thread with its lock held, like the data
  // callback. libpulse offers no way out of the lock from inside a
  // callback, and the one deferral it has (once_unlocked) may not be
  // queued from this thread.
  try {
    error_(text);
  } catch (...) {
  }
}

}  // namespace quorvel
