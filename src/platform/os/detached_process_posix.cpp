// A double fork: the middle process exits at once and is reaped here, so the
// program itself is adopted by init and never becomes our zombie. An exec
// failure travels back as its errno through a close-on-exec pipe, which
// closes without a word when the exec succeeds. Between fork and exec only
// async-signal-safe calls are made, since other threads of ours may hold
// locks that the child would inherit locked.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "platform/os/detached_process.h"
#include "platform/os/program_path.h"
#include "platform/os/unique_fd.h"

namespace quorvel {
namespace {

[[noreturn]] void report_child_error_and_exit(int fd, int error) {
  (void)!::write(fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

Status start_detached(const std::string& program, const std::vector<std::string>& args) {
  // The search is made before the fork so that the child needs no allocation.
  auto path = find_program(program);
  if (!path) return path.take_error();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device) return make_error(last_os_error_text());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(last_os_error_text());
  UniqueFd report_read(fds[0]);
  UniqueFd report_write(fds[1]);

  const pid_t middle = ::fork();
  if (middle < 0) return make_error(last_os_error_text());
  if (middle == 0) {
    ::setsid();
    const pid_t child = ::fork();
    if (child < 0) report_child_error_and_exit(report_write.get(), errno);
    if (child > 0) ::_exit(0);
    for (int stream = 0; stream <= 2; ++stream) {
      if (::dup2(null_device.get(), stream) < 0)
        report_child_error_and_exit(report_write.get(), errno);
    }
    ::execv(path->c_str(), argv.data());
    report_child_error_and_exit(report_write.get(), errno);
  }
  report_write.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int child_error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) return make_error(os_error_text(child_error));
  return {};
}

}  // namespace quorvel
