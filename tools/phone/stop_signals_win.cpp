// The console's events come on a thread the system starts for them; the
// run sees the flag at its next frame, at most a frame's time later.
#include <windows.h>

#include "stop_signals.h"

namespace quorvel::phone {
namespace {

StopFlag* g_stop = nullptr;

BOOL WINAPI on_console_event(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    g_stop->set();
    return TRUE;
  }
  return FALSE;
}

}  // namespace

void set_on_stop_signals(StopFlag& stop) {
  g_stop = &stop;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace quorvel::phone
