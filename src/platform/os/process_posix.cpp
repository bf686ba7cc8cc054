// Child processes on POSIX systems: posix_spawnp (no shell, exec failures
// come back as an error number rather than as an exit code), the child in a
// process group of its own so that abandoning it also ends whatever it
// started, and both output pipes read through poll so neither can fill up
// and block the child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include "common/os_error.h"
#include "platform/os/process.h"
#include "platform/os/unique_fd.h"

extern char** environ;

namespace quorvel {
namespace {

// How often `abandon` is asked while the child runs.
constexpr int kAbandonPollMs = 50;
// After the child has exited, whatever it left in the pipes is collected with
// at most this many reads: a grandchild that inherited the pipe and keeps
// writing must not hold the caller.
constexpr int kMaxDrainReads = 256;

// Moves `fd` to a number above the standard streams (keeping close-on-exec),
// so that wiring the child's 0, 1 and 2 can never overwrite one pipe end with
// another when the host itself runs with a standard stream closed.
Result<UniqueFd> above_standard_streams(UniqueFd fd) {
  if (fd.get() > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return make_error(last_os_error_text());
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;   // ours, non-blocking
  UniqueFd write;  // the child's standard output or error
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec so that another thread's child never inherits our ends.
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(last_os_error_text());
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto read = above_standard_streams(std::move(read_end));
  if (!read) return read.take_error();
  auto write = above_standard_streams(std::move(write_end));
  if (!write) return write.take_error();
  const int flags = ::fcntl(read->get(), F_GETFL);
  if (flags < 0 || ::fcntl(read->get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return make_error(last_os_error_text());
  }
  return Pipe{std::move(*read), std::move(*write)};
}

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  // A process group of its own; default signal handling and an empty signal
  // mask, whatever the calling thread has blocked or ignored (an ignored
  // SIGPIPE, say, would otherwise pass on to the child).
  int configure() {
    if (!ok_) return ENOMEM;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int e = ::posix_spawnattr_setpgroup(&attr_, 0)) return e;
    if (int e = ::posix_spawnattr_setsigdefault(&attr_, &all)) return e;
    if (int e = ::posix_spawnattr_setsigmask(&attr_, &none)) return e;
    return ::posix_spawnattr_setflags(
        &attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // Standard input from /dev/null, output and error into the pipes. The pipe
  // ends themselves are close-on-exec, so the child keeps only 0, 1 and 2.
  int configure(int out_fd, int err_fd) {
    if (!ok_) return ENOMEM;
    if (int e =
            ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
      return e;
    }
    if (int e = ::posix_spawn_file_actions_adddup2(&actions_, out_fd, STDOUT_FILENO)) return e;
    return ::posix_spawn_file_actions_adddup2(&actions_, err_fd, STDERR_FILENO);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// A descriptor that becomes readable when `pid` exits; -1 where the kernel
// has none. (Called through syscall: glibc 2.36's header lacks C linkage.)
int pidfd_for(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

int decode_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// A started child that is always reaped: if it is still running when this
// goes away, its whole process group is killed first.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) kill_and_reap();
  }

  // The exit code once the child has ended, without waiting for it.
  std::optional<int> try_reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return std::nullopt;
    pid_ = -1;
    return decode_wait_status(status);
  }

  void kill_and_reap() {
    // The group holds the child and anything it started without leaving the
    // group; the direct kill covers a child that is somehow outside it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// One output stream of the child being collected.
class Capture {
 public:
  explicit Capture(UniqueFd fd) : fd_(std::move(fd)) {}

  bool open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Reads what is there without blocking; `max_reads` bounds the work.
  // Returns an error text only for a real read failure.
  Status read_available(int max_reads) {
    std::array<char, 16384> buf;
    for (int i = 0; fd_.valid() && i < max_reads; ++i) {
      const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n > 0) {
        const std::size_t room =
            kMaxProcessOutputBytes - std::min(kMaxProcessOutputBytes, text_.size());
        text_.append(buf.data(), std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0) {
        fd_.reset();  // every writer has closed it
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        break;
      } else {
        return make_error(last_os_error_text());
      }
    }
    return {};
  }

  std::string take() { return std::move(text_); }

 private:
  UniqueFd fd_;
  std::string text_;
};

class SystemProcessRunner final : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args,
                            const std::function<bool()>& abandon) override {
    auto out_pipe = make_pipe();
    if (!out_pipe) return out_pipe.take_error();
    auto err_pipe = make_pipe();
    if (!err_pipe) return err_pipe.take_error();

    SpawnAttributes attributes;
    if (int e = attributes.configure()) return make_error(os_error_text(e));
    SpawnFileActions actions;
    if (int e = actions.configure(out_pipe->write.get(), err_pipe->write.get())) {
      return make_error(os_error_text(e));
    }

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp searches PATH for a bare name and uses a name with a '/'
    // as it is; glibc returns the exec failure itself as the error number.
    if (int e = ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(),
                               environ)) {
      return make_error(os_error_text(e));
    }
    Child child(pid);
    // Only the child may hold the write ends now, so end of file means it
    // (and anything it passed them to) has closed them.
    out_pipe->write.reset();
    err_pipe->write.reset();

    // Tells us the moment the child exits even when it closed its outputs
    // early; where the kernel lacks it, the poll interval bounds the delay.
    UniqueFd exit_fd(pidfd_for(pid));

    Capture out(std::move(out_pipe->read));
    Capture err(std::move(err_pipe->read));
    for (;;) {
      if (abandon && abandon()) {
        child.kill_and_reap();
        return make_error(std::string(kAbandonedText));
      }

      std::array<pollfd, 3> fds{};
      nfds_t count = 0;
      for (const Capture* c : {&out, &err}) {
        if (c->open()) fds[count++] = pollfd{c->fd(), POLLIN, 0};
      }
      if (exit_fd) fds[count++] = pollfd{exit_fd.get(), POLLIN, 0};
      if (::poll(fds.data(), count, kAbandonPollMs) < 0 && errno != EINTR) {
        return make_error(last_os_error_text());  // `child` kills and reaps
      }

      // Reading a little at a time keeps the abandon check frequent even
      // when the child writes without pause.
      for (Capture* c : {&out, &err}) {
        if (Status s = c->read_available(4); !s) return s.take_error();
      }
      if (std::optional<int> exit_code = child.try_reap()) {
        for (Capture* c : {&out, &err}) {
          if (Status s = c->read_available(kMaxDrainReads); !s) return s.take_error();
        }
        return ProcessOutput{*exit_code, out.take(), err.take()};
      }
    }
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> make_system_process_runner() {
  return std::make_unique<SystemProcessRunner>();
}

}  // namespace quorvel
