// The program's command line.
//
//   quorvel --list-devices   the output device names as one JSON array
//   quorvel --headless ...   one receiver, events as JSON lines (headless.h)
#pragma once

namespace quorvel {

// Returns the process exit code.
int run_program(int argc, char** argv);

}  // namespace quorvel
