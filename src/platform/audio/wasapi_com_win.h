// Windows only: what the WASAPI backend needs of COM: an owning interface
// pointer, the per-thread COM scope, and HRESULTs as the backend's texts.
#pragma once

#include <windows.h>

#include <mmdeviceapi.h>
#include <objbase.h>

#include <string>
#include <utility>

namespace quorvel::wasapi {

// The sample types of WAVEFORMATEXTENSIBLE (ksmedia.h), spelled out:
// mingw-w64's headers declare them for C++ without defining them.
inline constexpr GUID kSubtypePcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
inline constexpr GUID kSubtypeFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// Owns one reference to a COM interface.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) reset(std::exchange(other.p_, nullptr));
    return *this;
  }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For the out-parameter of a call that hands over a reference.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset(T* p = nullptr) {
    if (p_ != nullptr) p_->Release();
    p_ = p;
  }

 private:
  T* p_ = nullptr;
};

// COM on the calling thread for the scope's lifetime: the multithreaded
// apartment, or whatever the thread has already joined.
class ComScope {
 public:
  ComScope() : result_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  ~ComScope() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  // RPC_E_CHANGED_MODE (an apartment already joined) still lets COM work.
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

// True for the codes that mean the endpoint went away.
bool device_gone(HRESULT result);

// "A backend-specific error has occurred: <what> failed (0x8889000A ...)".
std::string backend_error(const char* what, HRESULT result);

// The endpoint's id as UTF-8 (our device key), or empty.
std::string endpoint_id(IMMDevice* device);

}  // namespace quorvel::wasapi
