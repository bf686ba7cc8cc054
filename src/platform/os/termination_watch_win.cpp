#include "platform/os/termination_watch_win.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "common/stop_handshake.h"
#include "platform/os/termination_watch.h"

namespace quorvel {
namespace {

StopHandshake g_handshake;
// Never closed: a late console event must still find a valid handle.
HANDLE g_event = nullptr;

void request() {
  g_handshake.request();
  SetEvent(g_event);
}

void request_and_hold() {
  request();
  (void)g_handshake.wait_finished(kTerminationHold);
}

LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      // Another program may still cancel the end of the session; nothing
      // stops before WM_ENDSESSION says it goes ahead.
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != FALSE) request_and_hold();
      return 0;
    case WM_CLOSE:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

// The hidden window's thread, for the life of the process. A window the
// system cannot make (no desktop) leaves log-off and shut-down unheard, as
// before; the console's events still come.
class SessionWindow {
 public:
  SessionWindow() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  SessionWindow(const SessionWindow&) = delete;
  SessionWindow& operator=(const SessionWindow&) = delete;
  ~SessionWindow() {
    if (!thread_.joinable()) return;
    // The thread may still be making its window: keep asking until the
    // message loop has ended.
    while (!ended_.load()) {
      if (const HWND window = window_.load()) PostMessageW(window, WM_CLOSE, 0, 0);
      if (ended_.load()) break;
      Sleep(10);
    }
    thread_.join();
  }

 private:
  void run() noexcept {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = session_window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = kSessionWindowClass;
    HWND window = nullptr;
    if (RegisterClassExW(&window_class) != 0) {
      // Never shown: WS_OVERLAPPED without WS_VISIBLE.
      window = CreateWindowExW(0, kSessionWindowClass, L"quorvel", WS_OVERLAPPED, 0, 0, 0, 0,
                               nullptr, nullptr, instance, nullptr);
    }
    if (window != nullptr) {
      window_.store(window);
      MSG message;
      while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    }
    ended_.store(true);
  }

  std::thread thread_;
  std::atomic<HWND> window_{nullptr};
  std::atomic<bool> ended_{false};
};

}  // namespace

BOOL WINAPI handle_console_event(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      request();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    // These two come only to a process without user32; the hidden window
    // hears them in ours.
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      request_and_hold();
      return TRUE;
    default:
      return FALSE;
  }
}

HANDLE termination_event() {
  return g_event;
}

bool watch_termination_requests() {
  if (g_event == nullptr) g_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_event == nullptr || SetConsoleCtrlHandler(handle_console_event, TRUE) == 0) return false;
  static SessionWindow session_window;
  return true;
}

bool termination_requested() {
  return g_handshake.requested();
}

void termination_handled() {
  g_handshake.finish();
}

}  // namespace quorvel
