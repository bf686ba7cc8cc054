// The audio host on PulseAudio (and PipeWire's PulseAudio server): devices
// are the server's sinks, keyed by sink name and shown by description.
#pragma once

#include <memory>

#include "platform/audio/audio_host.h"
#include "platform/audio/pulse_loop.h"

namespace quorvel {

// Keeps one connection to the server for its queries and makes a new one
// when that has failed (server restarted, ...). Every query asks the server
// afresh. Each stream it builds has a connection and main-loop thread of its
// own, so a stream may outlive the host that built it.
class PulseAudioHost final : public AudioHost {
 public:
  PulseAudioHost() = default;

  // The sinks in the order the server lists them (index order).
  Result<std::vector<AudioDevice>> output_devices() override;
  // The sink's description.
  Result<std::string> device_name(const AudioDevice& device) override;
  // The server's default sink; none when there is none or no server.
  std::optional<AudioDevice> default_output_device() override;
  // The sink's own sample format (channels, rate, format).
  Result<DeviceConfig> default_output_config(const AudioDevice& device) override;
  // See PulseOutputStream.
  Result<std::unique_ptr<OutputStream>> build_output_stream(const AudioDevice& device,
                                                            const StreamConfig& config,
                                                            DataCallback data, ErrorCallback error,
                                                            DelayCallback delay = {}) override;

 private:
  // The connected query connection, reconnecting if needed.
  Result<pulse::Connection*> connection();

  std::unique_ptr<pulse::Connection> connection_;
};

}  // namespace quorvel
