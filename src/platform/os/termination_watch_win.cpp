// The console's handler runs on a thread the system starts for it. For the
// console's close, log-off and shut-down the process ends as soon as the
// handler returns, so it waits a moment there for the main thread to stop
// the run and say goodbye.
#include <windows.h>

#include <atomic>

#include "platform/os/termination_watch.h"

namespace quorvel {
namespace {

constexpr DWORD kCloseGraceMs = 3000;

std::atomic<bool> g_requested{false};

BOOL WINAPI on_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      g_requested.store(true);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_requested.store(true);
      Sleep(kCloseGraceMs);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

bool watch_termination_requests() {
  return SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
}

bool termination_requested() {
  return g_requested.load();
}

}  // namespace quorvel
