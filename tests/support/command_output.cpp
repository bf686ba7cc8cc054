/*
 * Runs a command line through the shell, reads its standard output to the end and only then reaps
 * it for the exit code; the quoting function makes one argument fit for such a line.
 */
#include "support/command_output.h"

#include <sys/wait.h>

#include <array>
#include <cstdio>

namespace quorvel::test {

CommandOutput command_output(const std::string& command_line) {
  CommandOutput result;
  FILE* pipe = ::popen(command_line.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> chunk;
  std::size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    result.out.append(chunk.data(), got);
  const int status = ::pclose(pipe);
  // Death by a signal or a failed pclose also gives -1.
  result.exit_code = (status >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed and reopened: it's
      // becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace quorvel::test
