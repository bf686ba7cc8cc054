// The program's command line.
//
//   quorvel                   the window (window_app.h)
//   quorvel --automation      the window, driven by WebKitWebDriver
//   quorvel --browser [PATH]  the window in a browser's app window
//   quorvel --headless ...    one receiver, events as JSON lines (headless.h)
//   quorvel --list-devices    the output device names as one JSON array
//   quorvel --install-cable   create the virtual cable (cable_command.h)
//   quorvel --remove-cable    remove it again
//   quorvel --version         "0.1.2"
//   quorvel --help            usage on standard output
#pragma once

namespace quorvel {

// Returns the process exit code.
int run_program(int argc, char** argv);

}  // namespace quorvel
