// Windows only: whether a WASAPI render stream that failed while it played
// is opened again or the run is told it ended.
//
// AUDCLNT_E_DEVICE_INVALIDATED does not only mean "unplugged": the engine
// also invalidates every stream of an endpoint whose format or rate the
// user changed in Sound settings, when spatial sound is switched, and when
// a Bluetooth headset reconnects. The endpoint is then still there, with a
// new mix format. So the stream is opened once more on its endpoint (or, when
// it follows the default device, on the default of that moment); only when
// that fails does the error reach the run. A stream opened again that is
// invalidated before it has played a period is not opened once more: that
// is an endpoint that cannot play, and trying on would only loop.
//
// Used by the render thread alone; no locking.
#pragma once

#include <windows.h>

#include <functional>

namespace quorvel::wasapi {

class ReopenPolicy {
 public:
  // The endpoint asked for a period and got it.
  void played() { may_reopen_ = true; }

  // After `failure` ended the stream: S_OK when `reopen` (called at most
  // once, and only for AUDCLNT_E_DEVICE_INVALIDATED) opened it again, which
  // goes on playing; otherwise `failure`, which the run is told. Why a
  // reopening failed is not: the endpoint that could not be opened again is
  // the one that went away (Wine, for one, still lists an endpoint whose
  // sink has gone, and fails to create it).
  HRESULT recover(HRESULT failure, const std::function<HRESULT()>& reopen);

 private:
  bool may_reopen_ = true;
};

}  // namespace quorvel::wasapi
