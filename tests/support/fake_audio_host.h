// An in-memory audio host for tests: a list of devices with names and
// configurations, failures on demand, and streams whose data callback the
// test drives by hand.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_host.h"

namespace quorvel::testing {

struct FakeDevice {
  std::string key;
  std::optional<std::string> name;  // nullopt: reading the name fails
  Result<DeviceConfig> config = DeviceConfig{2, 48000, SampleFormat::F32};
};

// Shared state of a fake host, so that a test keeps a view of it after the
// host itself has been handed to the code under test.
struct FakeAudioState {
  std::mutex mutex;
  std::vector<FakeDevice> devices;
  std::optional<std::string> default_key;
  std::optional<std::string> enumerate_error;  // the text output_devices() fails with
  std::optional<std::string> build_error;      // the text build_output_stream() fails with
  std::optional<std::string> play_error;       // the text play() fails with
  int streams_built = 0;
  int streams_alive = 0;
  bool playing = false;
  StreamConfig last_config;
  DataCallback data;    // the live stream's data callback
  ErrorCallback error;  // the live stream's error callback
  DelayCallback delay;  // the live stream's delay callback, when one was given
};

class FakeAudioHost : public AudioHost {
 public:
  explicit FakeAudioHost(std::shared_ptr<FakeAudioState> state) : state_(std::move(state)) {}

  Result<std::vector<AudioDevice>> output_devices() override;
  Result<std::string> device_name(const AudioDevice& device) override;
  std::optional<AudioDevice> default_output_device() override;
  Result<DeviceConfig> default_output_config(const AudioDevice& device) override;
  Result<std::unique_ptr<OutputStream>> build_output_stream(const AudioDevice& device,
                                                            const StreamConfig& config,
                                                            DataCallback data, ErrorCallback error,
                                                            DelayCallback delay = {}) override;

 private:
  const FakeDevice* find(const AudioDevice& device) const;
  std::shared_ptr<FakeAudioState> state_;
};

}  // namespace quorvel::testing
