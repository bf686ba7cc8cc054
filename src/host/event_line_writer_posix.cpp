// Writing one line on Linux: waits for room in steps so that a reader that
// stopped reading cannot hold the writer beyond the finish deadline.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "host/event_line_writer.h"

namespace quorvel {
namespace {

// How long one wait for the descriptor lasts before the writer looks at its
// deadline again.
constexpr int kPollMs = 100;

}  // namespace

bool EventLineWriter::write_line(const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    // Wait for room in steps, so that a reader that stopped reading cannot
    // hold the thread beyond the finish deadline; a write is then never
    // larger than what a pipe is sure to take without blocking.
    pollfd ready{fd_, POLLOUT, 0};
    const int polled = ::poll(&ready, 1, kPollMs);
    {
      std::lock_guard lock(mutex_);
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) return false;
    }
    if (polled < 0 && errno != EINTR) return false;
    if (polled <= 0) continue;
    if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (ready.revents & POLLOUT) == 0) {
      return false;
    }
    const std::size_t chunk = std::min<std::size_t>(line.size() - done, PIPE_BUF);
    const ssize_t n = ::write(fd_, line.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;  // EPIPE above all
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace quorvel
