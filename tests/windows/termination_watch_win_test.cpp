// The console's close and the end of the session, as Windows delivers them:
// the console's handler called as the system calls it, and
// WM_QUERYENDSESSION / WM_ENDSESSION sent to the hidden window as the
// system sends them to every top-level window. Both are held until the
// program says its stop is over. One test: the watch is the process's own,
// once.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/os/termination_watch.h"
#include "platform/os/termination_watch_win.h"

namespace quorvel {
namespace {

HWND wait_for_session_window() {
  for (int i = 0; i < 500; ++i) {
    if (const HWND window = FindWindowW(kSessionWindowClass, nullptr)) return window;
    Sleep(20);
  }
  return nullptr;
}

TEST(WindowsTerminationWatch, HoldsTheConsolesCloseAndTheSessionsEndUntilTheStopIsOver) {
  ASSERT_TRUE(watch_termination_requests());
  const HWND window = wait_for_session_window();
  ASSERT_NE(window, nullptr) << "no hidden window for the end of the session";
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_FALSE(termination_requested());

  // The session may yet be kept by another program: nothing stops.
  DWORD_PTR answer = 0;
  ASSERT_NE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000,
                                &answer),
            0);
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
  // A cancelled end is no request either.
  ASSERT_NE(SendMessageTimeoutW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000,
                                &answer),
            0);
  EXPECT_FALSE(termination_requested());

  std::atomic<bool> stopped{false};
  std::atomic<bool> close_answered_after_stop{false};
  std::atomic<bool> session_answered_after_stop{false};
  std::thread console([&] {
    const BOOL handled = handle_console_event(CTRL_CLOSE_EVENT);
    close_answered_after_stop.store(handled == TRUE && stopped.load());
  });
  ASSERT_EQ(WaitForSingleObject(termination_event(), 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(termination_requested());
  std::thread session([&] {
    DWORD_PTR result = 1;
    const LRESULT sent = SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF,
                                             SMTO_BLOCK, 10000, &result);
    session_answered_after_stop.store(sent != 0 && stopped.load());
  });
  // The program's stop, well within the hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stopped.store(true);
  termination_handled();
  console.join();
  session.join();
  EXPECT_TRUE(close_answered_after_stop.load());
  EXPECT_TRUE(session_answered_after_stop.load());
}

}  // namespace
}  // namespace quorvel
