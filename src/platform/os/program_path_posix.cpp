/*
 * Turns a program name into a path: the first PATH folder holding an executable regular file of
 * that name wins.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "common/os_error.h"
#include "platform/os/program_path.h"

namespace quorvel {

bool is_executable_file(const std::string& path) {
  struct stat info {};
  // Folders can pass X_OK too, so the file type is checked first.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    // For "/a::/b" this yields "/a", "" and "/b"; without a colon, substr takes the rest.
    const std::string_view dir = dirs.substr(0, colon);
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return make_error(os_error_text(ENOENT));
}

}  // namespace quorvel
