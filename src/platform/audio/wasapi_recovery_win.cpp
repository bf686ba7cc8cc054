/*
 * Spends the one permission to reopen before trying, so a failed attempt uses it up until played()
 * renews it.
 */
#include <audioclient.h>

#include "platform/audio/wasapi_recovery_win.h"

namespace quorvel::wasapi {

HRESULT ReopenPolicy::recover(HRESULT failure, const std::function<HRESULT()>& reopen) {
  if (failure != AUDCLNT_E_DEVICE_INVALIDATED || !may_reopen_) return failure;
  may_reopen_ = false;
  return SUCCEEDED(reopen()) ? S_OK : failure;
}

}  // namespace quorvel::wasapi
