// Headless mode's run on Linux: signals, the end of the run and the close of
// standard output all wake the main thread through eventfds.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <memory>

#include "common/event_sink.h"
#include "common/os_error.h"
#include "host/commands.h"
#include "host/event_line_writer.h"
#include "host/headless.h"
#include "platform/os/unique_fd.h"

namespace quorvel {
namespace {

// SIGINT and SIGTERM are turned into a byte on an eventfd that the main
// thread waits on; the handler does nothing else (write is safe there).
// Every thread of ours blocks both signals (threads inherit the mask), and
// the main thread unblocks them only inside its wait (ppoll), so the handler
// runs there, between two checks of the eventfd, and never in the middle of
// other work. A signalfd alone is not enough: a library loaded with the
// program (JavaScriptCore) starts a thread before main with the signals
// unblocked, which may take a process signal, and when no thread waits with
// them unblocked (that thread may have ended) a signal would stay pending
// for good.
std::atomic<int> g_stop_signal_fd{-1};

void on_stop_signal(int) {
  const int saved_errno = errno;
  const std::uint64_t one = 1;
  (void)::write(g_stop_signal_fd.load(), &one, sizeof one);
  errno = saved_errno;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

bool route_stop_signals(int wake_fd) {
  g_stop_signal_fd.store(wake_fd);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0 || ::sigaction(SIGTERM, &action, nullptr) != 0) {
    return false;
  }
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return true;
}

// How long the last lines (the final level, an error) may take to reach a
// reader at the end; one that does not read by then does not keep the
// process alive.
constexpr std::chrono::milliseconds kOutputGrace{2000};

void print_error(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int run_headless(const ReceiverConfig& config, std::span<const EmbeddedFile> phone_page) {
  // The user's locale, as the window has it (GTK adopts it): both front ends
  // then run alike, and nothing on the way may depend on it.
  std::setlocale(LC_ALL, "");
  // Never closed: a late signal must still find a valid descriptor.
  static const UniqueFd signal_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const UniqueFd ended_fd(::eventfd(0, EFD_CLOEXEC));
  if (signal_fd.get() < 0 || ended_fd.get() < 0 || !route_stop_signals(signal_fd.get())) {
    print_error("cannot wait for signals: " + last_os_error_text());
    return 2;
  }

  // Events are written by a thread of their own, so a reader that stops
  // reading never holds up the receiver. A reader that goes away ends the
  // run as a signal does; without SIGPIPE ignored the write would kill the
  // process before the receiver could stop.
  ::signal(SIGPIPE, SIG_IGN);
  const UniqueFd closed_fd(::eventfd(0, EFD_CLOEXEC));
  if (closed_fd.get() < 0) {
    print_error("cannot wait for signals: " + last_os_error_text());
    return 2;
  }
  const int closed = closed_fd.get();
  const auto writer = std::make_shared<EventLineWriter>(STDOUT_FILENO, [closed] {
    const std::uint64_t one = 1;
    (void)::write(closed, &one, sizeof one);
  });

  // The worker tells how its run ended; the main thread only waits.
  auto run_ok = std::make_shared<std::atomic<bool>>(true);
  const int ended = ended_fd.get();
  auto on_ended = [run_ok, ended](bool ok) {
    run_ok->store(ok);
    const std::uint64_t one = 1;
    (void)::write(ended, &one, sizeof one);
  };

  // The same command path as the window's page, so both front ends start
  // and stop a run identically.
  HostServices services = HostServices::system(phone_page);
  services.on_run_ended = on_ended;
  CommandHandler commands(std::move(services));
  const EventSink events(writer);
  const auto started = commands.handle("start_receiver", start_arguments(config), events);
  if (!started->ok()) {
    writer->finish(kOutputGrace);
    print_error(started->error());
    return 2;
  }

  // The mask inside the wait: everything as now, less the stop signals.
  sigset_t waiting_mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &waiting_mask);
  sigdelset(&waiting_mask, SIGINT);
  sigdelset(&waiting_mask, SIGTERM);
  int code = 0;
  for (;;) {
    pollfd waiting[3] = {{ended, POLLIN, 0}, {signal_fd.get(), POLLIN, 0}, {closed, POLLIN, 0}};
    if (::ppoll(waiting, 3, nullptr, &waiting_mask) < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait any more: stop as if asked to
    }
    if (waiting[0].revents & POLLIN) {
      code = run_ok->load() ? 0 : 1;
      break;
    }
    if ((waiting[1].revents & POLLIN) || (waiting[2].revents & POLLIN)) break;
  }
  (void)commands.handle("stop_receiver", nullptr, events);
  writer->finish(kOutputGrace);
  return code;
}

}  // namespace quorvel
