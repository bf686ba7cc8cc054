// One running program per session on Windows: the claim is a named mutex
// (it exists while any handle of it is open, so a crash leaves nothing
// stale) and the request is a named auto-reset event that the first launch
// waits on.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/os_error.h"
#include "platform/os/single_instance.h"
#include "platform/os/thread_name.h"
#include "platform/os/wide_text.h"

namespace quorvel {
namespace {

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

class WindowsInstanceClaim final : public InstanceClaim {
 public:
  WindowsInstanceClaim(UniqueHandle mutex, UniqueHandle activate, UniqueHandle stop,
                       std::function<void()> on_activate)
      : mutex_(std::move(mutex)),
        activate_(std::move(activate)),
        stop_(std::move(stop)),
        on_activate_(std::move(on_activate)) {}

  WindowsInstanceClaim(const WindowsInstanceClaim&) = delete;
  WindowsInstanceClaim& operator=(const WindowsInstanceClaim&) = delete;

  ~WindowsInstanceClaim() override {
    if (waiter_.joinable()) {
      SetEvent(stop_.get());
      waiter_.join();
    }
  }

  // Without either event or a thread the claim still holds the name: this
  // launch runs, and a later one cannot bring it forward.
  void start() noexcept {
    if (!activate_ || !stop_) return;
    try {
      waiter_ = std::thread([this] { wait(); });
    } catch (const std::system_error&) {
    }
  }

 private:
  void wait() noexcept {
    name_this_thread("instance");
    HANDLE waiting[2] = {stop_.get(), activate_.get()};
    while (WaitForMultipleObjects(2, waiting, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      // Nothing may leave the thread; a failed activation only leaves the
      // window where it is.
      try {
        if (on_activate_) on_activate_();
      } catch (...) {
      }
    }
  }

  UniqueHandle mutex_;  // never waited on: while it is open, the name is ours
  UniqueHandle activate_;
  UniqueHandle stop_;
  std::function<void()> on_activate_;
  std::thread waiter_;
};

}  // namespace

Result<InstanceOutcome> claim_single_instance(std::string_view name,
                                              std::function<void()> on_activate) {
  const std::wstring base = L"Local\\" + to_wide(name);
  // The event before the mutex: whoever finds the mutex taken then finds the
  // event too, even while the first launch is still starting.
  UniqueHandle activate(CreateEventW(nullptr, FALSE, FALSE, (base + L".activate").c_str()));
  const std::string event_error = activate ? std::string() : last_os_error_text();
  UniqueHandle mutex(CreateMutexW(nullptr, FALSE, base.c_str()));
  const DWORD mutex_status = GetLastError();
  const bool first = mutex && mutex_status != ERROR_ALREADY_EXISTS;
  const std::string mutex_error =
      mutex ? std::string() : os_error_text(static_cast<int>(mutex_status));

  if (first) {
    UniqueHandle stop(activate ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr);
    auto claim = std::make_unique<WindowsInstanceClaim>(std::move(mutex), std::move(activate),
                                                        std::move(stop), std::move(on_activate));
    claim->start();
    return InstanceOutcome{std::move(claim)};
  }

  if (!activate) {
    return make_error("cannot claim " + std::string(name) + " (" +
                      (mutex_error.empty() ? "another launch holds it" : mutex_error) +
                      ") nor reach the launch that holds it (" + event_error + ")");
  }
  // The launch that holds the claim may bring its window to the front only
  // with leave from the one in front now, which is us.
  AllowSetForegroundWindow(ASFW_ANY);
  if (!SetEvent(activate.get())) {
    return make_error("cannot reach the launch that holds " + std::string(name) + ": " +
                      last_os_error_text());
  }
  return InstanceOutcome{nullptr};
}

}  // namespace quorvel
