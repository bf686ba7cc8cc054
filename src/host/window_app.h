// The windowed program: window "main" with the control screen, driving the
// receiver through the commands (commands.h).
#pragma once

namespace quorvel {

// Runs until the window closes; the process exit code. The shell's
// configuration is built on a start-up thread with an 8 MiB stack; a failure
// there ends the program with code 101, as does a shell that cannot run.
// Without a display it says so on one line, naming `--headless`, and
// returns 1. `automation`: let a WebDriver session drive the window.
int run_window_app(bool automation);

}  // namespace quorvel
