// A request to end the program from outside (Ctrl+C, SIGTERM; on Windows
// also the console's close, log-off and shut-down), for a program whose
// main thread polls rather than waits on it.
#pragma once

namespace quorvel {

// Starts watching; from then on those requests no longer end the process
// at once. False when the system refused.
bool watch_termination_requests();

// True once such a request has come. Any thread.
bool termination_requested();

}  // namespace quorvel
