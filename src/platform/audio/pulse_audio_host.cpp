/*
 * Answers questions about output devices by asking the PulseAudio server and waiting for its
 * reply. A question gets the shared connection, reopened if it has gone bad, takes the main-loop
 * lock, and passes a query on its own stack to a libpulse callback. The callback fills the query
 * and wakes the asking thread, which then reads it, still under the lock. Streams are built
 * separately and are not given this connection.
 */
#include "platform/audio/pulse_audio_host.h"

#include <pulse/introspect.h>

#include <optional>

#include "platform/audio/pulse_format.h"
#include "platform/audio/pulse_output_stream.h"

namespace quorvel {
namespace {

constexpr const char* kClientName = "quorvel";

struct SinkInfo {
  // Empty when the server sent no description; device_name() turns that into an error.
  std::optional<std::string> description;
  pa_sample_spec sample_spec{};
};

// State shared between a query and its callbacks. The callbacks run on the
// main-loop thread with the lock held, while the asking thread sleeps in
// Connection::wait(); they must not throw.
struct SinkListQuery {
  pulse::Connection* connection;
  std::vector<AudioDevice> devices;
  bool failed = false;
};

struct SinkQuery {
  pulse::Connection* connection;
  // Still empty after a finished query when no sink was reported, which query_sink() reads as a
  // device that is gone.
  std::optional<SinkInfo> info;
  bool failed = false;
};

struct ServerQuery {
  pulse::Connection* connection;
  std::optional<std::string> default_sink;
  bool failed = false;
};

// libpulse calls this once per sink with eol 0, then once more with eol positive at the end or
// negative on failure. Two sinks make three calls, and only the third wakes the asker.
void on_sink_list(pa_context* /*context*/, const pa_sink_info* info, int eol, void* userdata) {
  auto* query = static_cast<SinkListQuery*>(userdata);
  try {
    if (eol < 0) {
      query->failed = true;
    } else if (eol == 0 && info != nullptr && info->name != nullptr) {
      query->devices.push_back(AudioDevice{info->name});
    }
  } catch (...) {
    // An exception must not pass through libpulse's C frames, so a failed allocation is recorded
    // as a failed query.
    query->failed = true;
  }
  if (eol != 0) query->connection->wake();
}

void on_sink(pa_context* /*context*/, const pa_sink_info* info, int eol, void* userdata) {
  auto* query = static_cast<SinkQuery*>(userdata);
  try {
    if (eol < 0) {
      query->failed = true;
    } else if (eol == 0 && info != nullptr) {
      // The name and description belong to libpulse and last only for the duration of the
      // callback, so they are copied into owned strings.
      SinkInfo sink;
      if (info->description != nullptr) sink.description = info->description;
      sink.sample_spec = info->sample_spec;
      query->info = std::move(sink);
    }
  } catch (...) {
    query->failed = true;
  }
  if (eol != 0) query->connection->wake();
}

void on_server(pa_context* /*context*/, const pa_server_info* info, void* userdata) {
  auto* query = static_cast<ServerQuery*>(userdata);
  try {
    if (info == nullptr) {
      // Server info arrives in a single call without an eol flag: a null pointer is the failure
      // signal, and the wake below is unconditional. A server with no default sink is not a
      // failure; default_sink just stays empty.
      query->failed = true;
    } else if (info->default_sink_name != nullptr && info->default_sink_name[0] != '\0') {
      query->default_sink = std::string(info->default_sink_name);
    }
  } catch (...) {
    query->failed = true;
  }
  query->connection->wake();
}

Result<SinkInfo> query_sink(pulse::Connection& connection, const std::string& name) {
  // An empty name would mean "the default sink" to the server: never let a
  // missing key select some other device.
  if (name.empty()) return make_error(std::string(kDeviceGoneText));
  SinkQuery query{&connection, std::nullopt, false};
  // Taken before the request is sent and held until the answer is read, so the callback cannot run
  // between sending and waiting. The query is declared first and so outlives the lock.
  pulse::MainLoopLock lock(connection.loop());
  const bool done = connection.wait(
      pa_context_get_sink_info_by_name(connection.context(), name.c_str(), &on_sink, &query));
  if (!done || query.failed) return make_error(pulse::error_text(connection.last_error()));
  if (!query.info) return make_error(std::string(kDeviceGoneText));
  return std::move(*query.info);
}

}  // namespace

Result<pulse::Connection*> PulseAudioHost::connection() {
  if (connection_) {
    bool usable = false;
    {
      // The lock has its own block because it must be released before reset() below destroys the
      // connection and the loop it belongs to.
      pulse::MainLoopLock lock(connection_->loop());
      usable = connection_->ready();
    }
    if (usable) return connection_.get();
    // Dropped before the new attempt, so if opening fails the pointer stays null and the next
    // question tries again. Pointers returned earlier are invalid from here on.
    connection_.reset();
  }
  auto opened = pulse::Connection::open(kClientName);
  if (!opened) return std::move(opened).take_error();
  connection_ = std::move(*opened);
  return connection_.get();
}

Result<std::vector<AudioDevice>> PulseAudioHost::output_devices() {
  auto connection = this->connection();
  if (!connection) return std::move(connection).take_error();
  pulse::Connection& c = **connection;
  SinkListQuery query{&c, {}, false};
  // Locked only after connection() has returned, since that call takes and releases the same lock
  // for its own check.
  pulse::MainLoopLock lock(c.loop());
  const bool done = c.wait(pa_context_get_sink_info_list(c.context(), &on_sink_list, &query));
  // Listing has no "gone" case: any failure is the server's.
  if (!done || query.failed) return make_error(pulse::backend_error_text(c.last_error()));
  return std::move(query.devices);
}

Result<std::string> PulseAudioHost::device_name(const AudioDevice& device) {
  auto connection = this->connection();
  if (!connection) return std::move(connection).take_error();
  auto sink = query_sink(**connection, device.key);
  if (!sink) return std::move(sink).take_error();
  if (!sink->description)
    return make_error(pulse::backend_error_text("the sink has no description"));
  return std::move(*sink->description);
}

std::optional<AudioDevice> PulseAudioHost::default_output_device() {
  auto connection = this->connection();
  // No server, a failed query and a server without a default sink all give the same empty result;
  // the caller cannot tell them apart.
  if (!connection) return std::nullopt;
  pulse::Connection& c = **connection;
  ServerQuery query{&c, std::nullopt, false};
  pulse::MainLoopLock lock(c.loop());
  const bool done = c.wait(pa_context_get_server_info(c.context(), &on_server, &query));
  if (!done || query.failed || !query.default_sink) return std::nullopt;
  return AudioDevice{std::move(*query.default_sink)};
}

Result<DeviceConfig> PulseAudioHost::default_output_config(const AudioDevice& device) {
  auto connection = this->connection();
  if (!connection) return std::move(connection).take_error();
  auto sink = query_sink(**connection, device.key);
  if (!sink) return std::move(sink).take_error();
  // The server's format may have no counterpart in SampleFormat; that is reported as an
  // unsupported stream type, not as a missing device.
  const auto format = pulse::sample_format_of(sink->sample_spec.format);
  if (!format) return make_error("The requested stream type is not supported by the device.");
  return DeviceConfig{sink->sample_spec.channels, sink->sample_spec.rate, *format};
}

Result<std::unique_ptr<OutputStream>> PulseAudioHost::build_output_stream(
    const AudioDevice& device, const StreamConfig& config, DataCallback data, ErrorCallback error,
    DelayCallback delay) {
  // The callbacks are moved on, so this host keeps no copy that could hold their captures alive
  // after the stream is destroyed.
  auto stream =
      PulseOutputStream::build(device, config, std::move(data), std::move(error), std::move(delay));
  if (!stream) return std::move(stream).take_error();
  // Converts the concrete stream's pointer to the interface's; the caller becomes the sole owner.
  return std::unique_ptr<OutputStream>(std::move(*stream));
}

std::unique_ptr<AudioHost> make_system_audio_host() {
  return std::make_unique<PulseAudioHost>();
}

}  // namespace quorvel
