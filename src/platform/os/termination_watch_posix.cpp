// The handler only sets a lock-free flag, the one thing a signal handler
// may safely do whatever thread the signal lands on.
#include <signal.h>

#include <atomic>

#include "platform/os/termination_watch.h"

namespace quorvel {
namespace {

std::atomic<bool> g_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void on_signal(int) {
  g_requested.store(true);
}

}  // namespace

bool watch_termination_requests() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

bool termination_requested() {
  return g_requested.load();
}

void termination_handled() {
  // A signal waits for nothing: the process ends when the program does.
}

}  // namespace quorvel
