// Finding a program as a shell does (POSIX; Windows has
// find_windows_program in command_line_win.h).
#pragma once

#include <string>

#include "common/result.h"

namespace quorvel {

// A regular file that we may execute.
bool is_executable_file(const std::string& path);

// `program` with a '/' is used as it is; a bare name is looked for in each
// folder of PATH (an empty entry is the current folder). The error is the
// system's text for a missing file.
Result<std::string> find_program(const std::string& program);

}  // namespace quorvel
