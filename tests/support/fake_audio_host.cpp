/*
 * Simulates an audio host in memory, with no real device or sound. Hosts and the streams they
 * build share one FakeAudioState, and each host call or stream operation locks its mutex. Building
 * a stream parks its callbacks in that state, where code holding the state can reach them;
 * destroying a stream empties those slots again.
 */
#include "support/fake_audio_host.h"

namespace quorvel::testing {
namespace {

class FakeStream : public OutputStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeAudioState> state) : state_(std::move(state)) {}
  // Dropping the callbacks here also releases whatever they captured. The state has one slot per
  // callback, so this clears them whichever stream was built last.
  ~FakeStream() override {
    std::lock_guard lock(state_->mutex);
    --state_->streams_alive;
    state_->playing = false;
    state_->data = {};
    state_->error = {};
    state_->delay = {};
  }
  Status play() override {
    std::lock_guard lock(state_->mutex);
    // A configured failure returns before `playing` is touched.
    if (state_->play_error) return make_error(*state_->play_error);
    state_->playing = true;
    return {};
  }

 private:
  std::shared_ptr<FakeAudioState> state_;
};

}  // namespace

// Takes no lock itself: callers must hold the state's mutex and use the pointer only while they
// do, since it points into `devices`. With duplicate keys the first entry wins.
const FakeDevice* FakeAudioHost::find(const AudioDevice& device) const {
  for (const FakeDevice& d : state_->devices) {
    if (d.key == device.key) return &d;
  }
  return nullptr;
}

Result<std::vector<AudioDevice>> FakeAudioHost::output_devices() {
  std::lock_guard lock(state_->mutex);
  if (state_->enumerate_error) return make_error(*state_->enumerate_error);
  std::vector<AudioDevice> out;
  for (const FakeDevice& d : state_->devices) out.push_back(AudioDevice{d.key});
  return out;
}

Result<std::string> FakeAudioHost::device_name(const AudioDevice& device) {
  std::lock_guard lock(state_->mutex);
  const FakeDevice* d = find(device);
  // A listed device without a name gives the same error as an unknown one.
  if (!d || !d->name) return make_error(std::string(kDeviceGoneText));
  return *d->name;
}

std::optional<AudioDevice> FakeAudioHost::default_output_device() {
  std::lock_guard lock(state_->mutex);
  if (!state_->default_key) return std::nullopt;
  return AudioDevice{*state_->default_key};
}

Result<DeviceConfig> FakeAudioHost::default_output_config(const AudioDevice& device) {
  std::lock_guard lock(state_->mutex);
  const FakeDevice* d = find(device);
  if (!d) return make_error(std::string(kDeviceGoneText));
  return d->config;
}

Result<std::unique_ptr<OutputStream>> FakeAudioHost::build_output_stream(const AudioDevice& device,
                                                                         const StreamConfig& config,
                                                                         DataCallback data,
                                                                         ErrorCallback error,
                                                                         DelayCallback delay) {
  std::lock_guard lock(state_->mutex);
  if (state_->build_error) return make_error(*state_->build_error);
  if (!find(device)) return make_error(std::string(kDeviceGoneText));
  // Reached only after every check has passed, so a refused build changes neither counts nor
  // callbacks. `streams_built` is not lowered on destruction: two builds and one destroyed stream
  // add 2 here but leave 1 alive.
  ++state_->streams_built;
  ++state_->streams_alive;
  state_->last_config = config;
  state_->data = std::move(data);
  state_->error = std::move(error);
  state_->delay = std::move(delay);
  return std::unique_ptr<OutputStream>(std::make_unique<FakeStream>(state_));
}

}  // namespace quorvel::testing
