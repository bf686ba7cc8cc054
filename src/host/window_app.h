// The windowed program: window "main" with the control screen, driving the
// receiver through the commands (commands.h).
#pragma once

#include <optional>
#include <string>

namespace quorvel {

struct WindowOptions {
  // Let a WebDriver session (WebKitWebDriver) drive the WebKitGTK window.
  bool automation = false;
  // Show the screen in a browser's app window over the loopback bridge
  // rather than in WebKitGTK; Windows has only this.
  bool browser = false;
  // That browser program (--browser PATH) instead of the one found.
  std::optional<std::string> browser_program;
};

// The window as a platform shows it by default: WebKitGTK on Linux, the
// browser's app window on Windows.
WindowOptions default_window_options();

// Runs until the window closes; the process exit code. The shell's
// configuration is built on a start-up thread with an 8 MiB stack; a failure
// there ends the program with code 101, as does a shell that cannot run.
// Without a display, or without a browser to show the window in, it says so
// on one line, naming `--headless`, and returns 1.
int run_window_app(const WindowOptions& options);

}  // namespace quorvel
