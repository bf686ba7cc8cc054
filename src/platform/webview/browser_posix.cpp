// The browser on Linux. The browser runs in a process group of its own, so
// that ending the program ends every process of it; should the program die
// without its destructors, the kernel sends the browser SIGTERM
// (PR_SET_PDEATHSIG). The system's opener is left alone: the browser it
// reaches is the user's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/os_error.h"
#include "platform/os/program_path.h"
#include "platform/os/unique_fd.h"
#include "platform/webview/browser.h"

namespace quorvel {
namespace {

// Used twice when the program owns the browser: up to 3 seconds for the group to leave after
// SIGTERM, then up to 3 more to collect the leader after SIGKILL.
constexpr auto kEndWait = std::chrono::seconds(3);

// The full path of a program on PATH; empty when it is not there.
std::string on_path(const std::string& name) {
  // find_program's missing result becomes an empty string, so callers test with empty().
  auto found = find_program(name);
  return found ? *found : std::string();
}

// Makes every prefix that ends at a slash, then the whole path: "/a/b" gives "/a", then "/a/b".
// Starting at 1 skips the leading slash, so no empty name reaches mkdir. On failure errno is left
// for the caller's message.
bool make_dirs(const std::string& path) {
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Runs in the forked child. _exit skips the exit handlers and stdio buffers copied from the
// parent, which would otherwise run or be flushed twice.
[[noreturn]] void report_and_exit(int fd, int error) {
  (void)!::write(fd, &error, sizeof error);
  ::_exit(127);
}

// Holds the launched child until it is collected. When owns_tree_ is set, pid_ is also the id of
// the child's process group, so a negative pid_ in kill reaches the whole group.
class PosixBrowser final : public BrowserProcess {
 public:
  PosixBrowser(pid_t pid, bool owns_tree) : pid_(pid), owns_tree_(owns_tree) {}
  PosixBrowser(const PosixBrowser&) = delete;
  PosixBrowser& operator=(const PosixBrowser&) = delete;

  ~PosixBrowser() override {
    if (!owns_tree_) {
      reap(kEndWait);
      return;
    }
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kEndWait;
    // The leader may exit before its children, so the loop waits for both: the leader collected
    // and the group gone. Collecting inside the loop matters, because an uncollected leader still
    // counts as a member of the group.
    while (std::chrono::steady_clock::now() < deadline && (!reaped_ || group_alive())) {
      reap(std::chrono::milliseconds(0));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid_, SIGKILL);
    reap(kEndWait);
  }

  bool running() override {
    reap(std::chrono::milliseconds(0));
    return !reaped_;
  }

  bool bring_forward() override { return false; }

 private:
  // Signal 0 delivers nothing and only asks whether the group has a member left.
  bool group_alive() const { return ::kill(-pid_, 0) == 0; }

  // Polls every 20 ms until the child is collected or the wait is over; a wait of zero makes
  // exactly one attempt. Once reaped_ is set, waitpid is not called again, since the kernel may
  // give the number to another process. ECHILD means there is nothing left to collect, so it
  // counts as ended.
  void reap(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!reaped_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_ || (done < 0 && errno == ECHILD)) {
        reaped_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  pid_t pid_;
  bool owns_tree_;
  bool reaped_ = false;
};

}  // namespace

Result<BrowserCommand> find_browser(const std::optional<std::string>& chosen) {
  if (chosen) {
    const std::string found = on_path(*chosen);
    if (found.empty() || !is_executable_file(found)) {
      return make_error("no browser program at " + *chosen + "; run `quorvel --headless` instead");
    }
    // The true is app_mode: a chosen program gets the app window switches and is ended with us.
    // The xdg-open fallback below carries false, so it receives just the URL and is not killed.
    return BrowserCommand{found, true};
  }
  for (const char* name :
       {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    if (std::string found = on_path(name); !found.empty()) return BrowserCommand{found, true};
  }
  if (std::string opener = on_path("xdg-open"); !opener.empty()) {
    return BrowserCommand{opener, false};
  }
  return make_error(
      "no browser to show the window in (looked for chromium, chromium-browser, google-chrome, "
      "google-chrome-stable and xdg-open on PATH); pass --browser PATH, or run `quorvel "
      "--headless`");
}

Result<std::string> browser_profile_dir(std::string_view app_id) {
  std::string base;
  // A relative XDG_DATA_HOME is passed over in favour of HOME, so the profile folder never depends
  // on the working directory through it.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    return make_error("neither XDG_DATA_HOME nor HOME names a folder for the window's data");
  }
  const std::string dir = base + "/" + std::string(app_id) + "/browser";
  if (!make_dirs(dir)) return make_error(dir + ": " + last_os_error_text());
  return dir;
}

Result<std::unique_ptr<BrowserProcess>> launch_browser(const BrowserCommand& browser,
                                                       const std::vector<std::string>& args) {
  // Built before the fork, because allocating in the child could block on a lock held by another
  // thread. The pointers borrow from browser and args, which outlive the call.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(browser.program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  // The pipe tells whether exec worked. Close-on-exec shuts the child's write end when exec
  // succeeds, so the parent reads end of file; when exec fails, the child writes its errno
  // instead.
  if (::pipe2(fds, O_CLOEXEC) != 0) return make_error(last_os_error_text());
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  const pid_t parent = ::getpid();
  const bool own_tree = browser.app_mode;

  // Only async-signal-safe calls until exec: other threads may hold locks.
  const pid_t pid = ::fork();
  if (pid < 0) return make_error(last_os_error_text());
  if (pid == 0) {
    if (own_tree) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // The parent may have died before prctl took effect, and then no signal would ever come. A
      // changed parent id reveals that, so the child leaves.
      if (::getppid() != parent) ::_exit(0);
    } else {
      ::setsid();
    }
    // Standard error is not redirected, so the browser's messages still go where ours do.
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
    }
    // Nothing of ours (the receiver's sockets, the server's) goes along.
    const int keep = write_end.get();
    // The pipe's write end is spared so that a failed exec can still be reported; exec closes it
    // otherwise. The system call after the loop covers descriptors from 1024 up.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keep) ::close(fd);
    }
    ::syscall(SYS_close_range, 1024U, ~0U, 0U);
    // Exec keeps the signal mask, so signals blocked in the forking thread would stay blocked in
    // the browser, SIGTERM among them.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails, since on success it does not return.
    report_and_exit(keep, errno);
  }
  if (own_tree) ::setpgid(pid, pid);  // either side may run first
  // While the parent held its own copy of the write end, the read below would never see end of
  // file.
  write_end.reset();
  int error = 0;
  ssize_t got;
  do {
    got = ::read(read_end.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  // Made before the result is checked, so that after a failed exec its destructor collects the
  // child.
  auto process = std::make_unique<PosixBrowser>(pid, own_tree);
  if (got == static_cast<ssize_t>(sizeof error)) return make_error(os_error_text(error));
  return std::unique_ptr<BrowserProcess>(std::move(process));
}

}  // namespace quorvel
