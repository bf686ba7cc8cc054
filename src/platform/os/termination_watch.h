// A request to end the program from outside (Ctrl+C, SIGTERM; on Windows
// also the console's close, log-off and shut-down), for a program whose
// main thread polls rather than waits on it.
#pragma once

#include <chrono>

namespace quorvel {

// How long, at most, the console's close, a log-off or a shut-down is held
// for termination_handled(): Windows ends a process that takes more than
// 5 s over them anyway, and a stop with its goodbye takes far less.
inline constexpr std::chrono::milliseconds kTerminationHold{3000};

// Starts watching; from then on those requests no longer end the process
// at once. False when the system refused. Once per process.
bool watch_termination_requests();

// True once such a request has come. Any thread.
bool termination_requested();

// The program has done what a request asks: its run has stopped, said its
// goodbye and written its last lines. On Windows the console's close, a
// log-off and a shut-down end the process as soon as they are answered, so
// they are held until this call (kTerminationHold at most); elsewhere
// nothing waits for it. Any thread.
void termination_handled();

}  // namespace quorvel
