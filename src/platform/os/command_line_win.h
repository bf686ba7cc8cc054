// Windows only: what CreateProcessW needs that POSIX hands over as an
// argument vector. A child reads its command line back with
// CommandLineToArgvW (the C runtime's rules are the same for the cases
// below), so every argument is quoted by those rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quorvel {

// One argument as CommandLineToArgvW reads it back unchanged: left bare
// when it has no blank, tab, quote or line break and is not empty;
// otherwise in quotes, with each quote escaped and every run of
// backslashes doubled where it comes before a quote (or the closing one).
std::wstring quote_windows_argument(std::wstring_view argument);

// The program followed by every argument, each quoted as above.
std::wstring windows_command_line(std::wstring_view program, const std::vector<std::string>& args);

// `program` with a path separator ('/' or '\') is used as it is; a bare
// name is looked for in each folder of PATH, as it is and with ".exe"
// added. The error names the program when it is found nowhere.
Result<std::wstring> find_windows_program(const std::string& program);

}  // namespace quorvel
