#include "receiver/usb_transport.h"

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <utility>

#include "platform/net/socket.h"
#include "receiver/adb.h"

namespace quorvel {
namespace {

// While waiting for the phone the stop flag is looked at this often.
constexpr std::chrono::milliseconds kAcceptWait{100};
// A blocked read gives up after this long so the stop flag is looked at.
constexpr std::chrono::milliseconds kReadWait{200};
constexpr std::size_t kMaxRecordBytes = 4096;

constexpr const char* kFramingDesync = "framing desync on USB stream";

std::string waiting_text(std::uint16_t port) {
  return "USB · waiting for phone on tcp " + std::to_string(port) + " (adb reverse) ...";
}

// The phone's connection, or none when the stop flag was set first.
Result<net::Socket> accept_phone(const net::Socket& listener, const StopFlag& stop,
                                 const PollHandler& on_poll) {
  for (;;) {
    if (stop.is_set()) return net::Socket();
    Result<std::optional<net::Socket>> phone = listener.accept();
    if (!phone) return std::move(phone).take_error();
    if (*phone) return std::move(**phone);
    // Waits like a sleep, but wakes as soon as the phone connects.
    if (Result<bool> ready = listener.wait_readable(kAcceptWait); !ready) {
      return std::move(ready).take_error();
    }
    if (on_poll) on_poll();
  }
}

enum class Fill { kFull, kClosed, kStopped };

// Reads until `buf` is full, looking at the stop flag before every attempt.
Result<Fill> read_exactly(const net::Socket& phone, std::span<std::uint8_t> buf,
                          const StopFlag& stop, const PollHandler& on_poll) {
  std::size_t got = 0;
  while (got < buf.size()) {
    if (stop.is_set()) return Fill::kStopped;
    Result<bool> ready = phone.wait_readable(kReadWait);
    if (!ready) return std::move(ready).take_error();
    if (on_poll) on_poll();
    if (!*ready) continue;
    Result<std::optional<std::size_t>> n = phone.receive(buf.subspan(got));
    if (!n) return std::move(n).take_error();
    if (!*n) continue;
    if (**n == 0) return Fill::kClosed;
    got += **n;
  }
  return Fill::kFull;
}

// How the phone's stream ended when it did not fail.
enum class Served { kLeft, kStopped };

// Hands every record of the stream to `on_packet` until the phone closes the
// connection, the stop flag is set or the stream fails.
Result<Served> serve_phone(const net::Socket& phone, const StopFlag& stop,
                           const PacketHandler& on_packet, const PollHandler& on_poll) {
  std::array<std::uint8_t, 2> length_bytes{};
  std::array<std::uint8_t, kMaxRecordBytes> body{};
  const auto ended = [](Fill fill) {
    return fill == Fill::kClosed ? Served::kLeft : Served::kStopped;
  };
  for (;;) {
    Result<Fill> length_read = read_exactly(phone, length_bytes, stop, on_poll);
    if (!length_read) return length_read.take_error();
    if (*length_read != Fill::kFull) return ended(*length_read);

    const std::size_t length = (std::size_t{length_bytes[0]} << 8) | length_bytes[1];
    // Nothing after a bad length can be trusted to start a record; the
    // stream is not searched for the next boundary.
    if (length == 0 || length > kMaxRecordBytes) return make_error(kFramingDesync);

    const std::span<std::uint8_t> record(body.data(), length);
    Result<Fill> body_read = read_exactly(phone, record, stop, on_poll);
    if (!body_read) return body_read.take_error();
    // A record cut short by a close or a stop is dropped.
    if (*body_read != Fill::kFull) return ended(*body_read);
    on_packet(record);
  }
}

// Takes one phone after another on `port` until a stop or a failure; the
// listener is open exactly while no phone is served.
Status serve_phones(const EventSink& events, std::uint16_t port, net::Socket listener,
                    const StopFlag& stop, const PacketHandler& on_packet,
                    const PollHandler& on_poll) {
  events.emit(EventSink::kStatus, waiting_text(port));
  for (;;) {
    Result<net::Socket> phone = accept_phone(listener, stop, on_poll);
    if (!phone) return phone.take_error();
    if (!phone->valid()) return {};
    // One phone at a time: with the listener closed a second connection is
    // refused at once instead of sitting unserved in the backlog.
    listener.close();

    events.emit(EventSink::kStatus, "USB · phone connected");
    Result<Served> served = serve_phone(*phone, stop, on_packet, on_poll);
    if (!served) return served.take_error();
    if (*served == Served::kStopped) return {};
    phone->close();

    // The phone app restarted, Android dropped its socket or the cable was
    // pulled: the forwarding stays, so the same phone can come back.
    Result<net::Socket> again = net::Socket::listen_tcp_loopback(port);
    if (!again) return again.take_error();
    listener = std::move(*again);
    events.emit(EventSink::kLevel, json_float(0.0f));
    events.emit(EventSink::kStatus, "USB · phone gone · " + waiting_text(port));
  }
}

// The reverse forwarding of a run, removed when the run's transport ends.
class ForwardingLease {
 public:
  ForwardingLease(ProcessRunner& processes, std::string adb, std::uint16_t port)
      : processes_(processes), adb_(std::move(adb)), port_(port) {}
  ForwardingLease(const ForwardingLease&) = delete;
  ForwardingLease& operator=(const ForwardingLease&) = delete;
  ~ForwardingLease() { remove_forwarding(processes_, adb_, port_, kRemoveLimit); }

 private:
  // A stop waits for the removal; a wedged adb must not hold it long.
  static constexpr std::chrono::milliseconds kRemoveLimit{2000};
  ProcessRunner& processes_;
  std::string adb_;
  std::uint16_t port_;
};

}  // namespace

Status run_usb(const EventSink& events, std::uint16_t port, const StopFlag& stop,
               ProcessRunner& processes, const PacketHandler& on_packet,
               const PollHandler& on_poll) {
  // The port is held first, so that a port another program holds fails the
  // run before the phone's stream is pointed at that program.
  Result<net::Socket> listener = net::Socket::listen_tcp_loopback(port);
  if (!listener) return listener.take_error();

  // adb may hang (a wedged server, an unanswered authorisation prompt); a
  // stop must not wait for it, so both runs are abandoned on a stop.
  const std::function<bool()> stopped = [&stop] { return stop.is_set(); };
  const std::optional<std::string> adb = find_adb(processes, stopped);
  if (!adb || stop.is_set()) return {};
  Result<Forwarding> forwarding = forward_port(processes, *adb, port, stopped);
  if (!forwarding) return forwarding.take_error();
  // An abandoned adb may be wedged: asking it to remove would hold the stop.
  if (*forwarding == Forwarding::kAbandoned) return {};

  const ForwardingLease lease(processes, *adb, port);
  return serve_phones(events, port, std::move(*listener), stop, on_packet, on_poll);
}

}  // namespace quorvel
