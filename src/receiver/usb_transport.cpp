#include "receiver/usb_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cerrno>
#include <span>

#include "common/os_error.h"
#include "platform/os/unique_fd.h"
#include "receiver/adb.h"

namespace quorvel {
namespace {

// While waiting for the phone the stop flag is looked at this often.
constexpr int kAcceptWaitMs = 100;
// A blocked read gives up after this long so the stop flag is looked at.
constexpr int kReadWaitMs = 200;
constexpr std::size_t kMaxRecordBytes = 4096;

constexpr const char* kFramingDesync = "framing desync on USB stream";

Status error_from_errno() {
  return make_error(last_os_error_text());
}

Result<UniqueFd> listen_on_loopback(std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return make_error(last_os_error_text());
  // A run started right after a stop must be able to bind the same port
  // while the old connection lingers in TIME_WAIT.
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return make_error(last_os_error_text());
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0) {
    return make_error(last_os_error_text());
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return make_error(last_os_error_text());
  }
  return fd;
}

// The phone's connection, or none when the stop flag was set first.
Result<UniqueFd> accept_phone(int listener, const StopFlag& stop) {
  for (;;) {
    if (stop.is_set()) return UniqueFd();
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Waits like a sleep, but wakes as soon as the phone connects.
      pollfd p{listener, POLLIN, 0};
      ::poll(&p, 1, kAcceptWaitMs);
      continue;
    }
    // A connection that went away before it was taken is not our failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return make_error(last_os_error_text());
  }
}

Status make_blocking_with_timeout(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return error_from_errno();
  // Not needed for the stop checks (each read is preceded by a bounded
  // poll); a failure is therefore harmless and ignored.
  timeval timeout{0, kReadWaitMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return {};
}

enum class Fill { kFull, kClosed, kStopped };

// Reads until `buf` is full, looking at the stop flag before every attempt.
Result<Fill> read_exactly(int fd, std::span<std::uint8_t> buf, const StopFlag& stop) {
  std::size_t got = 0;
  while (got < buf.size()) {
    if (stop.is_set()) return Fill::kStopped;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kReadWaitMs);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    if (ready < 0) return make_error(last_os_error_text());
    const ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return Fill::kClosed;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return make_error(last_os_error_text());
    }
  }
  return Fill::kFull;
}

// Hands every record of the stream to `on_packet` until the phone closes the
// connection (success), the stop flag is set (success) or the stream fails.
Status serve_phone(int fd, const StopFlag& stop, const PacketHandler& on_packet) {
  std::array<std::uint8_t, 2> length_bytes{};
  std::array<std::uint8_t, kMaxRecordBytes> body{};
  for (;;) {
    Result<Fill> length_read = read_exactly(fd, length_bytes, stop);
    if (!length_read) return length_read.take_error();
    if (*length_read != Fill::kFull) return {};

    const std::size_t length = (std::size_t{length_bytes[0]} << 8) | length_bytes[1];
    // Nothing after a bad length can be trusted to start a record; the
    // stream is not searched for the next boundary.
    if (length == 0 || length > kMaxRecordBytes) return make_error(kFramingDesync);

    const std::span<std::uint8_t> record(body.data(), length);
    Result<Fill> body_read = read_exactly(fd, record, stop);
    if (!body_read) return body_read.take_error();
    // A record cut short by a close or a stop is dropped.
    if (*body_read != Fill::kFull) return {};
    on_packet(record);
  }
}

}  // namespace

Status run_usb(const EventSink& events, std::uint16_t port, const StopFlag& stop,
               ProcessRunner& processes, const PacketHandler& on_packet) {
  // adb may hang (a wedged server, an unanswered authorisation prompt); a
  // stop must not wait for it, so both runs are abandoned on a stop.
  const std::function<bool()> stopped = [&stop] { return stop.is_set(); };
  const std::optional<std::string> adb = find_adb(processes, stopped);
  if (!adb || stop.is_set()) return {};
  Result<Forwarding> forwarding = forward_port(processes, *adb, port, stopped);
  if (!forwarding) return forwarding.take_error();
  if (*forwarding == Forwarding::kAbandoned) return {};

  Result<UniqueFd> listener = listen_on_loopback(port);
  if (!listener) return listener.take_error();
  events.emit(EventSink::kStatus,
              "USB · waiting for phone on tcp " + std::to_string(port) + " (adb reverse) ...");

  Result<UniqueFd> phone = accept_phone(listener->get(), stop);
  if (!phone) return phone.take_error();
  if (!phone->valid()) return {};
  // One phone per run: closing the listener now makes any further
  // connection fail at once instead of sitting unserved in the backlog.
  listener->reset();

  if (Status s = make_blocking_with_timeout(phone->get()); !s) return s;
  events.emit(EventSink::kStatus, "USB · phone connected");
  return serve_phone(phone->get(), stop, on_packet);
}

}  // namespace quorvel
