// Windows: the parts of the termination watch that a main thread waiting on
// handles, and the tests, need beside termination_watch.h.
//
// Requests come from two places. The console's handler, on a thread the
// system starts for each event: Ctrl+C and Ctrl+Break, and the console's
// close. And a hidden top-level window on a thread of its own, for log-off
// and shut-down: a console program that loads user32 (ours does) gets no
// CTRL_LOGOFF_EVENT or CTRL_SHUTDOWN_EVENT, only the WM_QUERYENDSESSION and
// WM_ENDSESSION that every top-level window gets (a message-only window
// gets no broadcast). The console's close and WM_ENDSESSION are held until
// termination_handled(), since the process ends once they are answered.
#pragma once

#include <windows.h>

namespace quorvel {

// The hidden window's class, unique to this program.
inline constexpr wchar_t kSessionWindowClass[] = L"quorvel-session-end";

// Set by every request and never reset; a handle valid for the whole
// process once watch_termination_requests() returned true.
HANDLE termination_event();

// The console's handler as installed, for tests to call as the system does.
BOOL WINAPI handle_console_event(DWORD type);

}  // namespace quorvel
