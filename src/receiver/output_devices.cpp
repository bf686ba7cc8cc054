/*
 * Maps the audio host's devices to names, a user's choice to one device, and that device to the
 * settings its stream is opened with. The device find_output_device() returns is what
 * output_stream_config() takes. Nothing is cached, so each call asks the host again.
 */
#include "receiver/output_devices.h"

#include "platform/os/unicode_text.h"

namespace quorvel {

std::vector<std::string> list_output_devices(AudioHost& host) {
  std::vector<std::string> names;
  auto devices = host.output_devices();
  if (!devices) return names;
  for (const AudioDevice& device : *devices) {
    if (auto name = host.device_name(device)) names.push_back(std::move(*name));
  }
  return names;
}

Result<AudioDevice> find_output_device(AudioHost& host, const std::optional<std::string>& wanted) {
  if (!wanted || wanted->empty()) {
    if (auto device = host.default_output_device()) return *device;
    // Without a default the server may be out of reach; its text says so.
    if (auto devices = host.output_devices(); !devices) return std::move(devices).take_error();
    return make_error("no default output device");
  }
  // The needle is never empty here; an empty one would match the first readable name instead of
  // the default device.
  const std::string needle = unicode_lower(*wanted);
  auto devices = host.output_devices();
  if (!devices) return std::move(devices).take_error();
  for (const AudioDevice& device : *devices) {
    auto name = host.device_name(device);
    // One unreadable name must not end the search, as a later device may still match.
    if (!name) continue;
    if (unicode_lower(*name).find(needle) != std::string::npos) return device;
  }
  return make_error("no output device matching '" + *wanted + "'");
}

Result<OutputConfig> output_stream_config(AudioHost& host, const AudioDevice& device) {
  auto config = host.default_output_config(device);
  if (!config) return std::move(config).take_error();
  return OutputConfig{StreamConfig{config->channels, config->sample_rate}, config->format};
}

}  // namespace quorvel
