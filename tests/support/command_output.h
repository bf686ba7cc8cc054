// Runs a shell command line from a test and collects what it prints, for
// checking our code against independent tools (python3, zbarimg, ...).
#pragma once

#include <string>

namespace quorvel::test {

struct CommandOutput {
  int exit_code = -1;  // -1 when the command could not be started
  std::string out;     // its standard output
};

CommandOutput command_output(const std::string& command_line);

// `text` quoted for a POSIX shell.
std::string shell_quote(const std::string& text);

}  // namespace quorvel::test
