// The default-device watch with notifications injected the way the audio
// engine sends them, through the client it registered: only a new default
// render device for the console role counts, the newest one wins, and the
// client is unregistered when the watch ends.
#include <windows.h>

#include <mmdeviceapi.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/audio/wasapi_com_win.h"
#include "platform/audio/wasapi_default_follower_win.h"

namespace quorvel::wasapi {
namespace {

// Keeps the client it is given; enumerates nothing.
class RecordingEnumerator final : public IMMDeviceEnumerator {
 public:
  IMMNotificationClient* client = nullptr;
  int unregistered = 0;

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override { return --references_; }  // lives on the stack
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR, IMMDevice**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE
  RegisterEndpointNotificationCallback(IMMNotificationClient* c) override {
    client = c;
    client->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  UnregisterEndpointNotificationCallback(IMMNotificationClient* c) override {
    if (c == client) {
      client->Release();
      client = nullptr;
      ++unregistered;
    }
    return S_OK;
  }

 private:
  ULONG references_ = 1;
};

bool signalled(HANDLE event) {
  return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

TEST(WasapiDefaultWatch, TakesTheNewestRenderDefaultForTheConsoleRole) {
  RecordingEnumerator enumerator;
  {
    enumerator.AddRef();  // the reference the watch's ComPtr holds
    ComPtr<IMMDeviceEnumerator> held;
    *held.put() = &enumerator;
    auto watch = DefaultDeviceWatch::start(std::move(held));
    ASSERT_TRUE(watch.ok()) << watch.error();
    ASSERT_NE(enumerator.client, nullptr);
    IMMNotificationClient* client = enumerator.client;

    // Capture devices and the other roles are not what a stream plays on.
    client->OnDefaultDeviceChanged(eCapture, eConsole, L"{mic}");
    client->OnDefaultDeviceChanged(eRender, eCommunications, L"{headset}");
    client->OnDefaultDeviceChanged(eRender, eMultimedia, L"{speakers}");
    EXPECT_FALSE(signalled(watch->changed()));
    EXPECT_EQ(watch->take(), std::nullopt);

    client->OnDefaultDeviceChanged(eRender, eConsole, L"{headphones}");
    client->OnDefaultDeviceChanged(eRender, eConsole, L"{bluetooth}");
    EXPECT_TRUE(signalled(watch->changed()));
    EXPECT_EQ(watch->take(), std::wstring(L"{bluetooth}"));
    EXPECT_EQ(watch->take(), std::nullopt) << "taken once";

    // The last output device gone: no default to move to.
    client->OnDefaultDeviceChanged(eRender, eConsole, nullptr);
    EXPECT_TRUE(signalled(watch->changed()));
    EXPECT_EQ(watch->take(), std::nullopt);
  }
  EXPECT_EQ(enumerator.unregistered, 1);
  EXPECT_EQ(enumerator.client, nullptr);
}

}  // namespace
}  // namespace quorvel::wasapi
