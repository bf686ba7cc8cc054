// The audio output layer: the few operations the audio path needs from the
// system's audio service. The Linux backend speaks to PulseAudio (or
// PipeWire's PulseAudio server); a Windows backend can sit beside it. No
// backend type leaks through this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace quorvel {

// Sample formats a device may report as its default. Only F32, I16 and U16
// can be played; the rest exist so that an error can name what was found.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64, ALaw, ULaw };

// The short name used in texts: "I16", "F32", "I24", "ALAW", ...
std::string_view sample_format_name(SampleFormat format);

// An output device. The key is the backend's own stable identifier (for
// PulseAudio the sink name); it is not what users see, see device_name().
struct AudioDevice {
  std::string key;
  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// A device's default output configuration.
struct DeviceConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// What an output stream is built with (the buffer size is the backend's).
// `follow_default`: the device was chosen as the system's default, and the
// stream moves to whatever becomes the default while it plays. The WASAPI
// backend does so; the PulseAudio backend plays on the sink it was given.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool follow_default = false;
};

// The data callback fills one device buffer of interleaved samples; its
// alternative decides the stream's sample format. It runs on the backend's
// own thread, must not block, allocate or do I/O.
using DataCallback = std::variant<std::function<void(std::span<float>)>,
                                  std::function<void(std::span<std::int16_t>)>,
                                  std::function<void(std::span<std::uint16_t>)>>;

// Reports an error while the stream plays, with the texts:
// "The requested device is no longer available. For example, it has been unplugged."
// or "A backend-specific error has occurred: <description>".
using ErrorCallback = std::function<void(const std::string& text)>;

// Told, on the data callback's thread right before a call of it, what the
// device holds ahead of the buffer about to be filled, written before and not
// yet heard, in frames: `queued` in the stream's own buffer (the sound
// server's or the engine's), which runs out when a late callback starves it,
// and `beyond` past that (the sink's or the endpoint's own latency, played
// on regardless). Optional: a backend calls it when it knows.
using DelayCallback = std::function<void(std::uint64_t queued, std::uint64_t beyond)>;

// A built output stream: silent until play(). Destroying it stops playback;
// once the destructor returns no callback runs again and both callbacks (with
// whatever they captured) have been released.
class OutputStream {
 public:
  virtual ~OutputStream() = default;
  // Starts the data callback. Errors: "the device associated with the stream
  // is no longer available" or "A backend-specific error has occurred: <...>".
  virtual Status play() = 0;
};

// The system's audio service. Each call asks the service afresh; nothing
// about devices is cached. Safe to call from any one thread at a time per
// object; separate objects may be used concurrently.
class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // The active output devices in the service's order, or
  // "A backend-specific error has occurred: <description>".
  virtual Result<std::vector<AudioDevice>> output_devices() = 0;

  // The device's display name (PulseAudio: the sink's description).
  virtual Result<std::string> device_name(const AudioDevice& device) = 0;

  // The system's default playback device, if there is one.
  virtual std::optional<AudioDevice> default_output_device() = 0;

  // The device's default format. Errors: "The requested device is no longer
  // available. For example, it has been unplugged.", "The requested stream
  // type is not supported by the device." or "A backend-specific error has
  // occurred: <description>".
  virtual Result<DeviceConfig> default_output_config(const AudioDevice& device) = 0;

  // Builds a stream on the device. Errors are the texts listed for building a
  // stream: the "no longer available" text, "The requested stream
  // configuration is not supported by the device.", "The requested device
  // does not support this capability (invalid argument)", "Adding a new
  // stream ID would cause an overflow" or the backend-specific text.
  virtual Result<std::unique_ptr<OutputStream>> build_output_stream(const AudioDevice& device,
                                                                    const StreamConfig& config,
                                                                    DataCallback data,
                                                                    ErrorCallback error,
                                                                    DelayCallback delay = {}) = 0;
};

// The texts shared by every backend.
inline constexpr std::string_view kDeviceGoneText =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kBackendErrorPrefix = "A backend-specific error has occurred: ";
// Follows kBackendErrorPrefix when no sound server answers, before the
// server library's own words in parentheses, e.g. "(Connection refused)".
inline constexpr std::string_view kNoServerText =
    "no PulseAudio or PipeWire server could be reached";

// The platform's audio host (PulseAudio on Linux).
std::unique_ptr<AudioHost> make_system_audio_host();

}  // namespace quorvel
