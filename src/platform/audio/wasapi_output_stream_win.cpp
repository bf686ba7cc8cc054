#include <windows.h>

#include <audioclient.h>
#include <avrt.h>
#include <mmreg.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio/wasapi_com_win.h"
#include "platform/audio/wasapi_default_follower_win.h"
#include "platform/audio/wasapi_format_win.h"
#include "platform/audio/wasapi_output_stream_win.h"
#include "platform/audio/wasapi_recovery_win.h"
#include "platform/os/thread_name.h"

namespace quorvel::wasapi {
namespace {

// The endpoint buffer the stream asks for. The playout buffer in front of
// it holds the latency the user chose; this only has to ride out the
// scheduling of the render thread.
constexpr REFERENCE_TIME kBufferDuration = 20 * 10000;  // 20 ms in 100 ns units
// A buffer event that does not come for this long means the engine has
// stopped serving us (it signals every period while the stream runs).
constexpr DWORD kEventTimeoutMs = 2000;

constexpr std::string_view kUnsupportedText =
    "The requested stream configuration is not supported by the device.";

// Keeps the process's multithreaded apartment alive while the stream's
// COM objects exist, whichever threads join or leave it meanwhile.
class MtaUsage {
 public:
  MtaUsage() {
    // A null cookie marks a failed call, so the destructor gives back just what was really taken.
    if (FAILED(CoIncrementMTAUsage(&cookie_))) cookie_ = nullptr;
  }
  MtaUsage(const MtaUsage&) = delete;
  MtaUsage& operator=(const MtaUsage&) = delete;
  ~MtaUsage() {
    if (cookie_ != nullptr) CoDecrementMTAUsage(cookie_);
  }

 private:
  CO_MTA_USAGE_COOKIE cookie_ = nullptr;
};

class MixFormat {
 public:
  explicit MixFormat(IAudioClient* client) {
    if (FAILED(client->GetMixFormat(&format_))) format_ = nullptr;
  }
  MixFormat(const MixFormat&) = delete;
  MixFormat& operator=(const MixFormat&) = delete;
  ~MixFormat() { CoTaskMemFree(format_); }
  const WAVEFORMATEX* get() const { return format_; }

 private:
  WAVEFORMATEX* format_ = nullptr;
};

// One endpoint's client, initialized for the stream's format and set to
// signal `ready`, not yet started.
struct Endpoint {
  ComPtr<IAudioClient> client;
  ComPtr<IAudioRenderClient> render;
  UINT32 buffer_frames = 0;
  UINT32 latency_frames = 0;  // the engine's own, beyond the padding
  std::wstring id;
};

// A failed opening: its HRESULT (for the reopen decision) and the text the
// run is given.
struct OpenFailure {
  HRESULT hr;
  std::string text;
};

OpenFailure failure(const char* what, HRESULT hr) {
  if (device_gone(hr)) return {hr, std::string(kDeviceGoneText)};
  return {hr, backend_error(what, hr)};
}

std::optional<OpenFailure> open_endpoint(IMMDevice* device, const StreamConfig& config,
                                         bool is_float, HANDLE ready, Endpoint& out) {
  DWORD state = 0;
  if (FAILED(device->GetState(&state)) || state != DEVICE_STATE_ACTIVE) {
    return OpenFailure{AUDCLNT_E_DEVICE_INVALIDATED, std::string(kDeviceGoneText)};
  }
  LPWSTR id = nullptr;
  if (SUCCEEDED(device->GetId(&id)) && id != nullptr) {
    out.id = id;
    CoTaskMemFree(id);
  }
  HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, out.client.put_void());
  if (FAILED(hr)) return failure("IMMDevice::Activate", hr);
  // Read afresh at every opening: after a change in Sound settings it is
  // the new one.
  const MixFormat mix(out.client.get());
  WAVEFORMATEXTENSIBLE format = stream_format(config, is_float, mix.get());
  // The engine converts our channels, rate and sample type to its mix
  // format where they differ.
  const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST |
                      AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  hr = out.client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0,
                              reinterpret_cast<WAVEFORMATEX*>(&format), nullptr);
  if (FAILED(hr)) {
    if (hr == AUDCLNT_E_UNSUPPORTED_FORMAT || hr == E_INVALIDARG) {
      return OpenFailure{hr, std::string(kUnsupportedText)};
    }
    return failure("IAudioClient::Initialize", hr);
  }
  if (hr = out.client->SetEventHandle(ready); FAILED(hr)) {
    return failure("IAudioClient::SetEventHandle", hr);
  }
  if (hr = out.client->GetBufferSize(&out.buffer_frames); SUCCEEDED(hr)) {
    hr = out.client->GetService(__uuidof(IAudioRenderClient), out.render.put_void());
  }
  if (FAILED(hr)) return failure("IAudioClient::GetService", hr);
  // The engine's latency beyond the buffer (REFERENCE_TIME: 100 ns units);
  // a driver that does not say counts as none.
  REFERENCE_TIME latency = 0;
  if (FAILED(out.client->GetStreamLatency(&latency)) || latency < 0) latency = 0;
  out.latency_frames =
      static_cast<UINT32>(static_cast<std::uint64_t>(latency) * config.sample_rate / 10000000);
  return std::nullopt;
}

Result<ComPtr<IMMDeviceEnumerator>> make_enumerator() {
  ComPtr<IMMDeviceEnumerator> e;
  const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                      __uuidof(IMMDeviceEnumerator), e.put_void());
  if (FAILED(hr)) return make_error(backend_error("creating the device enumerator", hr));
  return e;
}

class WasapiOutputStream final : public OutputStream {
 public:
  WasapiOutputStream(std::unique_ptr<MtaUsage> mta, Endpoint endpoint, HANDLE ready,
                     const StreamConfig& config, bool is_float,
                     std::optional<DefaultDeviceWatch> watch, DataCallback data,
                     ErrorCallback error, DelayCallback delay)
      : mta_(std::move(mta)),
        endpoint_(std::move(endpoint)),
        ready_(ready),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        config_(config),
        is_float_(is_float),
        watch_(std::move(watch)),
        data_(std::move(data)),
        error_(std::move(error)),
        delay_(std::move(delay)) {}

  ~WasapiOutputStream() override {
    if (stop_ != nullptr) SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    // No news of the default device may come for a stream that is gone.
    watch_.reset();
    if (endpoint_.client) endpoint_.client->Stop();
    endpoint_ = Endpoint{};
    if (ready_ != nullptr) CloseHandle(ready_);
    if (stop_ != nullptr) CloseHandle(stop_);
  }

  Status play() override {
    if (thread_.joinable()) return {};
    if (stop_ == nullptr)
      return make_error(backend_error("CreateEvent", HRESULT_FROM_WIN32(GetLastError())));
    if (HRESULT hr = start(); FAILED(hr)) {
      if (device_gone(hr))
        return make_error("the device associated with the stream is no longer available");
      return make_error(backend_error("IAudioClient::Start", hr));
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      endpoint_.client->Stop();
      return make_error(std::string(kBackendErrorPrefix) + "cannot start the audio thread");
    }
    return {};
  }

 private:
  // The first period is filled before the start, so the engine does not
  // begin with a buffer of nothing.
  HRESULT start() {
    if (HRESULT hr = fill(); FAILED(hr)) return hr;
    return endpoint_.client->Start();
  }

  void run() noexcept {
    name_this_thread("quorvel-audio");
    ComScope com;
    DWORD task_index = 0;
    const HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);
    HANDLE waiting[3] = {stop_, ready_, nullptr};
    DWORD count = 2;
    if (watch_) waiting[count++] = watch_->changed();
    for (;;) {
      const DWORD which = WaitForMultipleObjects(count, waiting, FALSE, kEventTimeoutMs);
      if (which == WAIT_OBJECT_0) break;
      HRESULT hr = S_OK;
      if (which == WAIT_OBJECT_0 + 1) {
        hr = fill();
        if (SUCCEEDED(hr)) policy_.played();
      } else if (which == WAIT_OBJECT_0 + 2) {
        hr = follow_default();
      } else if (which == WAIT_TIMEOUT) {
        // The engine stopped signalling: ask it why (a vanished device
        // answers AUDCLNT_E_DEVICE_INVALIDATED here).
        UINT32 padding = 0;
        hr = endpoint_.client->GetCurrentPadding(&padding);
      } else {
        hr = HRESULT_FROM_WIN32(GetLastError());
      }
      if (FAILED(hr)) hr = policy_.recover(hr, [this] { return reopen(); });
      if (FAILED(hr)) {
        report(hr);
        break;
      }
    }
    if (task != nullptr) AvRevertMmThreadCharacteristics(task);
  }

  // The stream on the same endpoint again, or on the default of this
  // moment when it follows the default.
  HRESULT reopen() {
    return move_to(watch_ ? std::nullopt : std::optional<std::wstring>(endpoint_.id)).hr;
  }

  // A new default is moved to; one that cannot be opened leaves the stream
  // where it is, which still plays.
  HRESULT follow_default() {
    const std::optional<std::wstring> id = watch_->take();
    if (!id || *id == endpoint_.id) return S_OK;
    const Moved moved = move_to(*id);
    return moved.opened ? moved.hr : S_OK;
  }

  struct Moved {
    bool opened;  // false: the stream is as it was
    HRESULT hr;   // of the opening when it failed, else of the start there
  };

  // Opens the stream on endpoint `id` (the default render endpoint when
  // nothing) and plays there instead. The old client stops only once the
  // new one is ready.
  Moved move_to(const std::optional<std::wstring>& id) {
    auto enumerator = make_enumerator();
    if (!enumerator) return {false, E_FAIL};
    ComPtr<IMMDevice> device;
    const HRESULT hr = id ? (*enumerator)->GetDevice(id->c_str(), device.put())
                          : (*enumerator)->GetDefaultAudioEndpoint(eRender, eConsole, device.put());
    if (FAILED(hr)) return {false, hr};
    Endpoint fresh;
    if (std::optional<OpenFailure> failed =
            open_endpoint(device.get(), config_, is_float_, ready_, fresh)) {
      return {false, failed->hr};
    }
    endpoint_.client->Stop();
    endpoint_ = std::move(fresh);
    return {true, start()};
  }

  void report(HRESULT hr) {
    if (!error_) return;
    error_(device_gone(hr) ? std::string(kDeviceGoneText) : backend_error("rendering", hr));
  }

  // Gives the callback every frame the endpoint has room for.
  HRESULT fill() {
    UINT32 padding = 0;
    if (HRESULT hr = endpoint_.client->GetCurrentPadding(&padding); FAILED(hr)) return hr;
    const UINT32 queued = std::min(padding, endpoint_.buffer_frames);
    const UINT32 frames = endpoint_.buffer_frames - queued;
    if (frames == 0) return S_OK;
    if (delay_) delay_(queued, endpoint_.latency_frames);
    BYTE* bytes = nullptr;
    if (HRESULT hr = endpoint_.render->GetBuffer(frames, &bytes); FAILED(hr)) return hr;
    const std::size_t samples = std::size_t{frames} * config_.channels;
    if (auto* f = std::get_if<std::function<void(std::span<float>)>>(&data_)) {
      (*f)(std::span<float>(reinterpret_cast<float*>(bytes), samples));
    } else if (auto* i = std::get_if<std::function<void(std::span<std::int16_t>)>>(&data_)) {
      (*i)(std::span<std::int16_t>(reinterpret_cast<std::int16_t*>(bytes), samples));
    } else if (auto* u = std::get_if<std::function<void(std::span<std::uint16_t>)>>(&data_)) {
      // Unsigned 16-bit is played as signed: the same offset binary shifted
      // by half the range.
      const std::span<std::uint16_t> out(reinterpret_cast<std::uint16_t*>(bytes), samples);
      (*u)(out);
      for (std::uint16_t& s : out) s = static_cast<std::uint16_t>(s ^ 0x8000u);
    }
    return endpoint_.render->ReleaseBuffer(frames, 0);
  }

  std::unique_ptr<MtaUsage> mta_;  // released last
  Endpoint endpoint_;              // the render thread's while it runs
  HANDLE ready_;
  HANDLE stop_;
  const StreamConfig config_;
  const bool is_float_;
  std::optional<DefaultDeviceWatch> watch_;  // set when following the default
  DataCallback data_;
  ErrorCallback error_;
  DelayCallback delay_;
  ReopenPolicy policy_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<OutputStream>> open_output_stream(IMMDevice* device,
                                                         const StreamConfig& config,
                                                         DataCallback data, ErrorCallback error,
                                                         DelayCallback delay) {
  if (config.channels == 0 || config.sample_rate == 0) {
    return make_error(std::string(kUnsupportedText));
  }
  auto mta = std::make_unique<MtaUsage>();
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (ready == nullptr)
    return make_error(backend_error("CreateEvent", HRESULT_FROM_WIN32(GetLastError())));
  const bool is_float = std::holds_alternative<std::function<void(std::span<float>)>>(data);
  Endpoint endpoint;
  if (std::optional<OpenFailure> failed =
          open_endpoint(device, config, is_float, ready, endpoint)) {
    endpoint = Endpoint{};
    CloseHandle(ready);
    return make_error(std::move(failed->text));
  }
  std::optional<DefaultDeviceWatch> watch;
  if (config.follow_default) {
    auto enumerator = make_enumerator();
    if (!enumerator) {
      endpoint = Endpoint{};
      CloseHandle(ready);
      return enumerator.take_error();
    }
    auto started = DefaultDeviceWatch::start(std::move(*enumerator));
    if (!started) {
      endpoint = Endpoint{};
      CloseHandle(ready);
      return started.take_error();
    }
    watch.emplace(std::move(*started));
  }
  return std::unique_ptr<OutputStream>(std::make_unique<WasapiOutputStream>(
      std::move(mta), std::move(endpoint), ready, config, is_float, std::move(watch),
      std::move(data), std::move(error), std::move(delay)));
}

}  // namespace quorvel::wasapi
