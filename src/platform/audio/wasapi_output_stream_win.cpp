#include <windows.h>

#include <audioclient.h>
#include <avrt.h>
#include <mmreg.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/audio/wasapi_com_win.h"
#include "platform/audio/wasapi_output_stream_win.h"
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

WAVEFORMATEXTENSIBLE stream_format(const StreamConfig& config, bool is_float) {
  WAVEFORMATEXTENSIBLE f{};
  const WORD bits = is_float ? 32 : 16;
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = config.channels;
  f.Format.nSamplesPerSec = config.sample_rate;
  f.Format.wBitsPerSample = bits;
  f.Format.nBlockAlign = static_cast<WORD>(config.channels * bits / 8);
  f.Format.nAvgBytesPerSec = config.sample_rate * f.Format.nBlockAlign;
  f.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  f.Samples.wValidBitsPerSample = bits;
  f.dwChannelMask = config.channels == 1   ? SPEAKER_FRONT_CENTER
                    : config.channels == 2 ? (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)
                                           : 0;
  f.SubFormat = is_float ? kSubtypeFloat : kSubtypePcm;
  return f;
}

// Keeps the process's multithreaded apartment alive while the stream's
// COM objects exist, whichever threads join or leave it meanwhile.
class MtaUsage {
 public:
  MtaUsage() {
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

class WasapiOutputStream final : public OutputStream {
 public:
  WasapiOutputStream(std::unique_ptr<MtaUsage> mta, ComPtr<IAudioClient> client,
                     ComPtr<IAudioRenderClient> render, HANDLE ready, UINT32 buffer_frames,
                     std::uint16_t channels, DataCallback data, ErrorCallback error,
                     DelayCallback delay, UINT32 latency_frames)
      : mta_(std::move(mta)),
        client_(std::move(client)),
        render_(std::move(render)),
        ready_(ready),
        stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        buffer_frames_(buffer_frames),
        channels_(channels),
        data_(std::move(data)),
        error_(std::move(error)),
        delay_(std::move(delay)),
        latency_frames_(latency_frames) {}

  ~WasapiOutputStream() override {
    if (stop_ != nullptr) SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    client_->Stop();
    render_.reset();
    client_.reset();
    if (ready_ != nullptr) CloseHandle(ready_);
    if (stop_ != nullptr) CloseHandle(stop_);
  }

  Status play() override {
    if (thread_.joinable()) return {};
    if (stop_ == nullptr)
      return make_error(backend_error("CreateEvent", HRESULT_FROM_WIN32(GetLastError())));
    // The first period is filled before the start, so the engine does not
    // begin with a buffer of nothing.
    if (HRESULT hr = fill(); FAILED(hr)) return make_error(start_error("IAudioRenderClient", hr));
    if (HRESULT hr = client_->Start(); FAILED(hr)) {
      return make_error(start_error("IAudioClient::Start", hr));
    }
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      client_->Stop();
      return make_error(std::string(kBackendErrorPrefix) + "cannot start the audio thread");
    }
    return {};
  }

 private:
  static std::string start_error(const char* what, HRESULT hr) {
    if (device_gone(hr)) return "the device associated with the stream is no longer available";
    return backend_error(what, hr);
  }

  void run() noexcept {
    name_this_thread("quorvel-audio");
    ComScope com;
    DWORD task_index = 0;
    const HANDLE task = AvSetMmThreadCharacteristicsW(L"Pro Audio", &task_index);
    const HANDLE waiting[2] = {stop_, ready_};
    for (;;) {
      const DWORD which = WaitForMultipleObjects(2, waiting, FALSE, kEventTimeoutMs);
      if (which == WAIT_OBJECT_0) break;
      HRESULT hr = S_OK;
      if (which == WAIT_OBJECT_0 + 1) {
        hr = fill();
      } else if (which == WAIT_TIMEOUT) {
        // The engine stopped signalling: ask it why (a vanished device
        // answers AUDCLNT_E_DEVICE_INVALIDATED here).
        UINT32 padding = 0;
        hr = client_->GetCurrentPadding(&padding);
      } else {
        hr = HRESULT_FROM_WIN32(GetLastError());
      }
      if (FAILED(hr)) {
        report(hr);
        break;
      }
    }
    if (task != nullptr) AvRevertMmThreadCharacteristics(task);
  }

  void report(HRESULT hr) {
    if (!error_) return;
    error_(device_gone(hr) ? std::string(kDeviceGoneText) : backend_error("rendering", hr));
  }

  // Gives the callback every frame the endpoint has room for.
  HRESULT fill() {
    UINT32 padding = 0;
    if (HRESULT hr = client_->GetCurrentPadding(&padding); FAILED(hr)) return hr;
    const UINT32 queued = std::min(padding, buffer_frames_);
    const UINT32 frames = buffer_frames_ - queued;
    if (frames == 0) return S_OK;
    if (delay_) delay_(queued, latency_frames_);
    BYTE* bytes = nullptr;
    if (HRESULT hr = render_->GetBuffer(frames, &bytes); FAILED(hr)) return hr;
    const std::size_t samples = std::size_t{frames} * channels_;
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
    return render_->ReleaseBuffer(frames, 0);
  }

  std::unique_ptr<MtaUsage> mta_;  // released last
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioRenderClient> render_;
  HANDLE ready_;
  HANDLE stop_;
  UINT32 buffer_frames_;
  std::uint16_t channels_;
  DataCallback data_;
  ErrorCallback error_;
  DelayCallback delay_;
  UINT32 latency_frames_;  // the engine's own, beyond the padding
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<OutputStream>> open_output_stream(IMMDevice* device,
                                                         const StreamConfig& config,
                                                         DataCallback data, ErrorCallback error,
                                                         DelayCallback delay) {
  if (config.channels == 0 || config.sample_rate == 0) {
    return make_error("The requested stream configuration is not supported by the device.");
  }
  auto mta = std::make_unique<MtaUsage>();
  ComPtr<IAudioClient> client;
  HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
  if (FAILED(hr)) {
    if (device_gone(hr)) return make_error(std::string(kDeviceGoneText));
    return make_error(backend_error("IMMDevice::Activate", hr));
  }
  const bool is_float = std::holds_alternative<std::function<void(std::span<float>)>>(data);
  WAVEFORMATEXTENSIBLE format = stream_format(config, is_float);
  // The engine converts our channels, rate and sample type to its mix
  // format where they differ.
  const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST |
                      AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
  hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0,
                          reinterpret_cast<WAVEFORMATEX*>(&format), nullptr);
  if (FAILED(hr)) {
    if (device_gone(hr)) return make_error(std::string(kDeviceGoneText));
    if (hr == AUDCLNT_E_UNSUPPORTED_FORMAT || hr == E_INVALIDARG) {
      return make_error("The requested stream configuration is not supported by the device.");
    }
    return make_error(backend_error("IAudioClient::Initialize", hr));
  }
  HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (ready == nullptr)
    return make_error(backend_error("CreateEvent", HRESULT_FROM_WIN32(GetLastError())));
  if (hr = client->SetEventHandle(ready); FAILED(hr)) {
    CloseHandle(ready);
    return make_error(backend_error("IAudioClient::SetEventHandle", hr));
  }
  UINT32 buffer_frames = 0;
  ComPtr<IAudioRenderClient> render;
  if (hr = client->GetBufferSize(&buffer_frames); SUCCEEDED(hr)) {
    hr = client->GetService(__uuidof(IAudioRenderClient), render.put_void());
  }
  if (FAILED(hr)) {
    CloseHandle(ready);
    return make_error(backend_error("IAudioClient::GetService", hr));
  }
  // The engine's latency beyond the buffer (REFERENCE_TIME: 100 ns units);
  // a driver that does not say counts as none.
  REFERENCE_TIME latency = 0;
  if (FAILED(client->GetStreamLatency(&latency)) || latency < 0) latency = 0;
  const auto latency_frames =
      static_cast<UINT32>(static_cast<std::uint64_t>(latency) * config.sample_rate / 10000000);
  return std::unique_ptr<OutputStream>(std::make_unique<WasapiOutputStream>(
      std::move(mta), std::move(client), std::move(render), ready, buffer_frames, config.channels,
      std::move(data), std::move(error), std::move(delay), latency_frames));
}

}  // namespace quorvel::wasapi
