#include <signal.h>

#include "stop_signals.h"

namespace quorvel::phone {
namespace {

StopFlag* g_stop = nullptr;

void on_signal(int) {
  g_stop->set();
}

}  // namespace

void set_on_stop_signals(StopFlag& stop) {
  g_stop = &stop;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a pending sleep returns at once and the stop is seen.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace quorvel::phone
