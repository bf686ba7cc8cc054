// Windows' Sleep rounds up to the system tick (15.6 ms unless a program
// asked for finer), too coarse for 10-20 ms frames; a high-resolution
// waitable timer wakes within about a millisecond. Where the system has no
// such timer (before Windows 10 1803), a plain one is the fallback.
#include <windows.h>

#include "pace.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace quorvel::phone {
namespace {

struct Timer {
  HANDLE handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                         TIMER_ALL_ACCESS);
  Timer() {
    if (handle == nullptr) handle = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() {
    if (handle != nullptr) CloseHandle(handle);
  }
};

}  // namespace

void sleep_until(std::chrono::steady_clock::time_point when) {
  const auto left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when - std::chrono::steady_clock::now());
  if (left.count() <= 0) return;
  // One timer for the run's thread; frames come some fifty times a second.
  thread_local Timer timer;
  LARGE_INTEGER due;
  due.QuadPart = -static_cast<LONGLONG>(left.count() / 100);  // relative, in 100 ns
  if (timer.handle == nullptr ||
      !SetWaitableTimer(timer.handle, &due, 0, nullptr, nullptr, FALSE)) {
    Sleep(static_cast<DWORD>(left.count() / 1'000'000));
    return;
  }
  WaitForSingleObject(timer.handle, INFINITE);
}

}  // namespace quorvel::phone
