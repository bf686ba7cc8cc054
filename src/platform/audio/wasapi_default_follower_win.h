// Windows only: news of the system's default render device, for a stream
// that plays wherever the default is (the user chose "Default output").
//
// The engine calls the notification client on a thread of its own and
// wants the call back at once, so it only notes the new endpoint's id and
// sets an event; the render thread waits on that event beside its buffer
// event and moves the stream itself. The follower is a COM object: the
// enumerator holds a reference while it is registered, the stream another.
#pragma once

#include <windows.h>

#include <mmdeviceapi.h>

#include <optional>
#include <string>

#include "common/result.h"
#include "platform/audio/wasapi_com_win.h"

namespace quorvel::wasapi {

class DefaultFollower;

// Registered with `enumerator` until destroyed.
class DefaultDeviceWatch {
 public:
  static Result<DefaultDeviceWatch> start(ComPtr<IMMDeviceEnumerator> enumerator);
  DefaultDeviceWatch(DefaultDeviceWatch&& other) noexcept;
  DefaultDeviceWatch& operator=(DefaultDeviceWatch&&) = delete;
  DefaultDeviceWatch(const DefaultDeviceWatch&) = delete;
  DefaultDeviceWatch& operator=(const DefaultDeviceWatch&) = delete;
  ~DefaultDeviceWatch();

  // Set (auto-reset) when the default render device for the console role
  // changed.
  HANDLE changed() const;
  // The id of the newest default since the last call; nothing when there is
  // none now (the last output device went away) or no change came.
  std::optional<std::wstring> take();

 private:
  DefaultDeviceWatch(ComPtr<IMMDeviceEnumerator> enumerator, ComPtr<DefaultFollower> follower);
  ComPtr<IMMDeviceEnumerator> enumerator_;
  ComPtr<DefaultFollower> follower_;
};

}  // namespace quorvel::wasapi
