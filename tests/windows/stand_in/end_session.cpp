// Plays Windows' part at a log-off for the tests under Wine: asks the hidden
// window of quorvel.exe (by its class) whether the session may end, tells it
// that it does, and once that message is answered ends the window's process
// at once, as Windows may. Prints one line per step:
//   query-answer N      what WM_QUERYENDSESSION returned
//   end-answered        WM_ENDSESSION returned
//   terminated          the process was ended
// Exit codes: 0 done, 1 no such window within 60 s, 2 a message failed or
// timed out (20 s), 3 the process could not be ended.
#include <windows.h>

#include <cstdio>

int wmain() {
  HWND window = nullptr;
  for (int i = 0; i < 600 && window == nullptr; ++i) {
    window = FindWindowW(L"quorvel-session-end", nullptr);
    if (window == nullptr) Sleep(100);
  }
  if (window == nullptr) return 1;
  DWORD process_id = 0;
  GetWindowThreadProcessId(window, &process_id);
  const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process_id);
  if (process == nullptr) return 3;

  DWORD_PTR answer = 0;
  if (SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000,
                          &answer) == 0) {
    return 2;
  }
  std::printf("query-answer %d\n", static_cast<int>(answer));
  std::fflush(stdout);
  if (SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 20000,
                          &answer) == 0) {
    return 2;
  }
  std::puts("end-answered");
  // An exit of its own may have come first; either way it is over now.
  TerminateProcess(process, 99);
  WaitForSingleObject(process, 20000);
  CloseHandle(process);
  std::puts("terminated");
  return 0;
}
