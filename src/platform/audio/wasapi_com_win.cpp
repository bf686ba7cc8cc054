/*
 * Turns HRESULTs into the backend's error texts and reads an endpoint's id as UTF-8.
 */
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>

#include <cstdio>

#include "platform/audio/audio_host.h"
#include "platform/audio/wasapi_com_win.h"
#include "platform/os/wide_text.h"

namespace quorvel::wasapi {

bool device_gone(HRESULT result) {
  return result == AUDCLNT_E_DEVICE_INVALIDATED || result == E_NOTFOUND ||
         result == HRESULT_FROM_WIN32(ERROR_NOT_FOUND) ||
         result == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}

std::string backend_error(const char* what, HRESULT result) {
  char code[16];
  // Ten characters and the terminator fit in 16 bytes: AUDCLNT_E_DEVICE_INVALIDATED prints as
  // 0x88890004.
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return std::string(kBackendErrorPrefix) + what + " failed (" + code + ")";
}

std::string endpoint_id(IMMDevice* device) {
  LPWSTR id = nullptr;
  if (FAILED(device->GetId(&id)) || id == nullptr) return {};
  std::string out = from_wide(id);
  // GetId allocated the string, so it is freed once from_wide has made its copy.
  CoTaskMemFree(id);
  return out;
}

}  // namespace quorvel::wasapi
