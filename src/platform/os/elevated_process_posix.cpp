// posix_spawn rather than fork: the caller's other threads may hold locks
// that a forked child would inherit locked.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "common/os_error.h"
#include "platform/os/elevated_process.h"
#include "platform/os/program_path.h"

extern char** environ;

namespace quorvel {
namespace {

// Blocks until the program ends. `argv` points into `path` and `args`, which must therefore
// outlive the spawn; the casts only satisfy its signature.
Result<int> run_and_wait(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
    return make_error(os_error_text(error));
  }
  // Opened in the child on descriptors 0 to 2, in place of our own streams.
  for (int stream = 0; stream <= 2; ++stream) {
    posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", O_RDWR, 0);
  }
  pid_t child = 0;
  const int error = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number directly, so errno is not consulted.
  if (error != 0) return make_error(os_error_text(error));
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return make_error(last_os_error_text());
  }
  // A signal death is folded into the exit code the way shells do it: SIGKILL, number 9, gives
  // 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

Status start_elevated(const std::string& program, const std::vector<std::string>& args,
                      ElevatedEnded ended) {
  // Looked up on the caller's thread, so a missing program is returned as an error and `ended` is
  // not called.
  auto path = find_program(program);
  if (!path) return path.take_error();
  try {
    // The detached thread may outlive the caller, so it owns copies of the path and arguments.
    std::thread([path = *path, args, ended = std::move(ended)]() noexcept {
      try {
        ended(run_and_wait(path, args));
      } catch (...) {
        ended(make_error("the elevated run could not be followed"));
      }
    }).detach();
  } catch (const std::system_error& error) {
    return make_error(os_error_text(error.code().value()));
  }
  return {};
}

}  // namespace quorvel
