/*
 * Carries changes of the default render device from the audio engine's thread to the thread that
 * plays. The engine's callback stores the newest id under a mutex and then sets an event; the
 * player waits on that event and collects the id with take(). Ids are not queued, so a second
 * change before take() replaces the first. The watch registers the follower on start and
 * unregisters it when destroyed, while reference counting decides when the follower itself is
 * deleted.
 */
#include "platform/audio/wasapi_default_follower_win.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace quorvel::wasapi {

class DefaultFollower final : public IMMNotificationClient {
 public:
  DefaultFollower() : changed_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  DefaultFollower(const DefaultFollower&) = delete;
  DefaultFollower& operator=(const DefaultFollower&) = delete;

  HANDLE changed() const { return changed_; }

  // News can be collected ahead of its own wake-up: if B arrives between the wake for A and this
  // call, B is returned now and the second wake finds nothing pending.
  std::optional<std::wstring> take() {
    std::lock_guard lock(mutex_);
    if (!pending_) return std::nullopt;
    pending_ = false;
    if (id_.empty()) return std::nullopt;
    return id_;
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, __uuidof(IUnknown)) || IsEqualIID(riid, __uuidof(IMMNotificationClient))) {
      *out = static_cast<IMMNotificationClient*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }

  HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role,
                                                   LPCWSTR id) override {
    // The console role is the one GetDefaultAudioEndpoint is asked for.
    if (flow != eRender || role != eConsole) return S_OK;
    {
      std::lock_guard lock(mutex_);
      id_ = id != nullptr ? id : L"";
      pending_ = true;
    }
    SetEvent(changed_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override {
    return S_OK;
  }

 private:
  // Private, so that only Release() ends the object; the event stays open as long as a reference
  // is held.
  ~DefaultFollower() {
    if (changed_ != nullptr) CloseHandle(changed_);
  }

  // Starts at 1 for the creator, which is why start() hands the new object to reset() without an
  // AddRef().
  std::atomic<ULONG> references_{1};
  HANDLE changed_;
  std::mutex mutex_;
  std::wstring id_;
  bool pending_ = false;
};

Result<DefaultDeviceWatch> DefaultDeviceWatch::start(ComPtr<IMMDeviceEnumerator> enumerator) {
  // A COM object ends itself at its last Release; the ComPtr holds the
  // reference it is made with.
  ComPtr<DefaultFollower> follower;
  follower.reset(new DefaultFollower());
  if (follower->changed() == nullptr) {
    return make_error(backend_error("CreateEvent", HRESULT_FROM_WIN32(GetLastError())));
  }
  const HRESULT hr = enumerator->RegisterEndpointNotificationCallback(follower.get());
  if (FAILED(hr)) {
    return make_error(
        backend_error("IMMDeviceEnumerator::RegisterEndpointNotificationCallback", hr));
  }
  return DefaultDeviceWatch(std::move(enumerator), std::move(follower));
}

DefaultDeviceWatch::DefaultDeviceWatch(ComPtr<IMMDeviceEnumerator> enumerator,
                                       ComPtr<DefaultFollower> follower)
    : enumerator_(std::move(enumerator)), follower_(std::move(follower)) {}

DefaultDeviceWatch::DefaultDeviceWatch(DefaultDeviceWatch&& other) noexcept = default;

DefaultDeviceWatch::~DefaultDeviceWatch() {
  // A moved-from watch holds null pointers and must not unregister the follower its new owner
  // still uses. This runs before the members release their references.
  if (follower_ && enumerator_)
    enumerator_->UnregisterEndpointNotificationCallback(follower_.get());
}

HANDLE DefaultDeviceWatch::changed() const {
  return follower_->changed();
}

std::optional<std::wstring> DefaultDeviceWatch::take() {
  return follower_->take();
}

}  // namespace quorvel::wasapi
