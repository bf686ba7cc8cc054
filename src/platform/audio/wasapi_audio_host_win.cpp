// The audio host on Windows: WASAPI endpoints in shared mode. Each call
// joins COM for its own duration, so the host works from whichever thread
// uses it (the window's, a run's worker).
#include <windows.h>

// The GUIDs and property keys below are defined here, once for the program.
#include <initguid.h>

#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <mmreg.h>

#include "platform/audio/audio_host.h"
#include "platform/audio/wasapi_com_win.h"
#include "platform/audio/wasapi_output_stream_win.h"
#include "platform/os/wide_text.h"

namespace quorvel {
namespace {

using wasapi::backend_error;
using wasapi::ComPtr;
using wasapi::ComScope;
using wasapi::device_gone;

std::string com_unusable(const ComScope& com) {
  return backend_error("CoInitializeEx", com.result());
}

// The calling thread must already be in COM, so callers open their ComScope first. The new
// reference lands straight in the ComPtr, which releases it on every path.
Result<ComPtr<IMMDeviceEnumerator>> enumerator() {
  ComPtr<IMMDeviceEnumerator> e;
  const HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                      __uuidof(IMMDeviceEnumerator), e.put_void());
  if (FAILED(hr)) return make_error(backend_error("creating the device enumerator", hr));
  return e;
}

// Turns a stored key back into a live endpoint, inside the caller's ComScope. The enumerator is
// released on return; the device has a reference of its own and outlives it.
Result<ComPtr<IMMDevice>> open_device(const AudioDevice& device) {
  auto e = enumerator();
  if (!e) return e.take_error();
  ComPtr<IMMDevice> d;
  const std::wstring id = to_wide(device.key);
  const HRESULT hr = (*e)->GetDevice(id.c_str(), d.put());
  if (FAILED(hr)) {
    if (device_gone(hr)) return make_error(std::string(kDeviceGoneText));
    return make_error(backend_error("IMMDeviceEnumerator::GetDevice", hr));
  }
  // A device that was unplugged can still be opened by its id.
  DWORD state = 0;
  // A state that cannot be read counts as gone too. The device can still vanish after this check,
  // which is why default_output_config tests device_gone again.
  if (FAILED(d->GetState(&state)) || state != DEVICE_STATE_ACTIVE) {
    return make_error(std::string(kDeviceGoneText));
  }
  return d;
}

// The mix format's sample type in our terms.
std::optional<SampleFormat> sample_format_of(const WAVEFORMATEX& format) {
  bool is_float = format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
  bool is_pcm = format.wFormatTag == WAVE_FORMAT_PCM;
  // An extensible format names its sample type in SubFormat, past the end of WAVEFORMATEX. The
  // cast needs the 22 extra bytes of WAVEFORMATEXTENSIBLE to be there (40 in all less the 18 of
  // the base); with a smaller cbSize both flags stay false and the result is nullopt.
  if (format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.cbSize >= 22) {
    const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
    is_float = IsEqualGUID(extensible.SubFormat, wasapi::kSubtypeFloat);
    is_pcm = IsEqualGUID(extensible.SubFormat, wasapi::kSubtypePcm);
  }
  if (format.wFormatTag == WAVE_FORMAT_ALAW) return SampleFormat::ALaw;
  if (format.wFormatTag == WAVE_FORMAT_MULAW) return SampleFormat::ULaw;
  if (is_float && format.wBitsPerSample == 32) return SampleFormat::F32;
  if (is_float && format.wBitsPerSample == 64) return SampleFormat::F64;
  if (is_pcm) {
    switch (format.wBitsPerSample) {
      case 8:
        return SampleFormat::U8;
      case 16:
        return SampleFormat::I16;
      case 24:
        // Only three-byte containers get here: 24 valid bits in a 32-bit container come with
        // wBitsPerSample 32 and give I32, as wValidBitsPerSample is not read.
        return SampleFormat::I24;
      case 32:
        return SampleFormat::I32;
      case 64:
        return SampleFormat::I64;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Keeps no state between calls: a device travels as its id and is looked up anew each time, so an
// unplugged one is noticed at the next call.
class WasapiAudioHost final : public AudioHost {
 public:
  Result<std::vector<AudioDevice>> output_devices() override {
    // Declared before the COM pointers so that it is destroyed after them: they release their
    // references while the thread is still in COM. The other methods keep the same order.
    ComScope com;
    if (!com.usable()) return make_error(com_unusable(com));
    auto e = enumerator();
    if (!e) return e.take_error();
    ComPtr<IMMDeviceCollection> collection;
    HRESULT hr = (*e)->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, collection.put());
    if (FAILED(hr)) return make_error(backend_error("IMMDeviceEnumerator::EnumAudioEndpoints", hr));
    UINT count = 0;
    if (hr = collection->GetCount(&count); FAILED(hr)) {
      return make_error(backend_error("IMMDeviceCollection::GetCount", hr));
    }
    std::vector<AudioDevice> devices;
    for (UINT i = 0; i < count; ++i) {
      ComPtr<IMMDevice> device;
      if (FAILED(collection->Item(i, device.put()))) continue;  // gone in between
      std::string id = wasapi::endpoint_id(device.get());
      // An endpoint without a readable id is left out, since open_device could not find it again.
      // A list that ends up empty is still a success.
      if (!id.empty()) devices.push_back(AudioDevice{std::move(id)});
    }
    return devices;
  }

  Result<std::string> device_name(const AudioDevice& device) override {
    ComScope com;
    if (!com.usable()) return make_error(com_unusable(com));
    auto d = open_device(device);
    if (!d) return d.take_error();
    ComPtr<IPropertyStore> properties;
    HRESULT hr = (*d)->OpenPropertyStore(STGM_READ, properties.put());
    if (FAILED(hr)) return make_error(backend_error("IMMDevice::OpenPropertyStore", hr));
    PROPVARIANT name;
    PropVariantInit(&name);
    hr = properties->GetValue(PKEY_Device_FriendlyName, &name);
    std::string out;
    // A value that is not a string leaves the name empty and still succeeds. The text has to be
    // converted before PropVariantClear frees it.
    if (SUCCEEDED(hr) && name.vt == VT_LPWSTR && name.pwszVal != nullptr)
      out = from_wide(name.pwszVal);
    PropVariantClear(&name);
    if (FAILED(hr)) return make_error(backend_error("reading the device name", hr));
    return out;
  }

  // A failure at any step and the lack of a default device both come back as nullopt, so the
  // caller cannot tell them apart.
  std::optional<AudioDevice> default_output_device() override {
    ComScope com;
    if (!com.usable()) return std::nullopt;
    auto e = enumerator();
    if (!e) return std::nullopt;
    ComPtr<IMMDevice> device;
    if (FAILED((*e)->GetDefaultAudioEndpoint(eRender, eConsole, device.put()))) return std::nullopt;
    std::string id = wasapi::endpoint_id(device.get());
    if (id.empty()) return std::nullopt;
    return AudioDevice{std::move(id)};
  }

  Result<DeviceConfig> default_output_config(const AudioDevice& device) override {
    ComScope com;
    if (!com.usable()) return make_error(com_unusable(com));
    auto d = open_device(device);
    if (!d) return d.take_error();
    ComPtr<IAudioClient> client;
    HRESULT hr = (*d)->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
    if (FAILED(hr)) {
      if (device_gone(hr)) return make_error(std::string(kDeviceGoneText));
      return make_error(backend_error("IMMDevice::Activate", hr));
    }
    WAVEFORMATEX* mix = nullptr;
    hr = client->GetMixFormat(&mix);
    if (FAILED(hr) || mix == nullptr) {
      if (device_gone(hr)) return make_error(std::string(kDeviceGoneText));
      return make_error(backend_error("IAudioClient::GetMixFormat", hr));
    }
    // What is needed is copied out before CoTaskMemFree, and an unknown sample type is reported
    // only after it, so the block is freed on both paths.
    const std::optional<SampleFormat> format = sample_format_of(*mix);
    DeviceConfig config;
    config.channels = mix->nChannels;
    config.sample_rate = mix->nSamplesPerSec;
    CoTaskMemFree(mix);
    if (!format) return make_error("The requested stream type is not supported by the device.");
    config.format = *format;
    return config;
  }

  Result<std::unique_ptr<OutputStream>> build_output_stream(const AudioDevice& device,
                                                            const StreamConfig& config,
                                                            DataCallback data, ErrorCallback error,
                                                            DelayCallback delay = {}) override {
    ComScope com;
    if (!com.usable()) return make_error(com_unusable(com));
    auto d = open_device(device);
    if (!d) return d.take_error();
    // The scope above ends with this call while the stream lives on, so open_output_stream takes
    // an MtaUsage that keeps the apartment alive for it. The device pointer is only lent for the
    // opening.
    return wasapi::open_output_stream(d->get(), config, std::move(data), std::move(error),
                                      std::move(delay));
  }
};

}  // namespace

std::unique_ptr<AudioHost> make_system_audio_host() {
  return std::make_unique<WasapiAudioHost>();
}

}  // namespace quorvel
