// libFuzzer target for the USB stream: the real transport (run_usb) on a
// loopback TCP port, fed by a client that writes the input's stream cut into
// pieces, closes, waits for the transport to hang up and stops it. Only adb is played by a
// stand-in, which succeeds at once. Input: one byte of run shape (fuzz_run.h), one byte for the
// size of the pieces (1..255 bytes, 0: all at once), then the stream.
//
// Besides the sanitizers it checks that the transport hands over exactly the
// records that a plain reading of the stream finds, up to a bad length or
// the end, and that it ends with "framing desync on USB stream" exactly when
// it met a bad length. Seeds: tests/fuzz/corpus/usb_stream. Run:
// scripts/fuzz.sh usb_stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/event_sink.h"
#include "common/stop_flag.h"
#include "fuzz_run.h"
#include "platform/os/process.h"
#include "platform/os/unique_fd.h"
#include "receiver/usb_transport.h"

namespace {

using namespace quorvel;
using Bytes = std::vector<std::uint8_t>;

// Answers the probe, the forwarding and its removal at once.
class InstantAdb : public ProcessRunner {
 public:
  Result<ProcessOutput> run(const std::string&, const std::vector<std::string>&,
                            const std::function<bool()>&) override {
    return ProcessOutput{};
  }
};

std::uint16_t free_loopback_port() {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    std::perror("no free loopback port");
    std::abort();
  }
  return ntohs(a.sin_port);
}

UniqueFd connect_when_listening(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // By time, not by tries: on a busy machine the transport's thread may not
  // run for a good while, and a few thousand yields pass in no time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int attempt = 0; std::chrono::steady_clock::now() < deadline; ++attempt) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
    if (attempt < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::fputs("the transport never listened\n", stderr);
  std::abort();
}

struct Reading {
  std::vector<Bytes> records;
  bool desync = false;
};

// The stream read by its definition: 2-byte big-endian length (1..4096),
// then that many bytes; a partial record at the end is no record.
Reading read_plainly(std::span<const std::uint8_t> stream) {
  Reading r;
  while (stream.size() >= 2) {
    const std::size_t length = (std::size_t{stream[0]} << 8) | stream[1];
    if (length == 0 || length > 4096) {
      r.desync = true;
      break;
    }
    if (stream.size() < 2 + length) break;
    r.records.emplace_back(stream.begin() + 2, stream.begin() + 2 + static_cast<long>(length));
    stream = stream.subspan(2 + length);
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::uint16_t port = free_loopback_port();
  if (size < 2) return 0;
  fuzz::FuzzRun run(fuzz::RunShape::from(data[0]));
  const std::size_t piece = data[1] == 0 ? size : data[1];
  const std::span<const std::uint8_t> stream(data + 2, size - 2);

  InstantAdb adb;
  StopFlag stop;
  std::vector<Bytes> handed;
  Status result;
  std::thread transport([&] {
    result = run_usb(EventSink(), port, stop, adb, [&](std::span<const std::uint8_t> record) {
      handed.emplace_back(record.begin(), record.end());
      run.packet(record);
    });
  });
  {
    const UniqueFd phone = connect_when_listening(port);
    const int one = 1;
    ::setsockopt(phone.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::size_t n = std::min(piece, stream.size() - at);
      // After a bad length the transport closes; what is still written
      // then fails, which is expected.
      if (::send(phone.get(), stream.data() + at, n, MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(phone.get(), SHUT_WR);
    // The transport closes its side once it has read the stream to its end
    // (and then waits for the phone again) or met a bad length (and ends).
    std::uint8_t byte;
    while (::recv(phone.get(), &byte, 1, 0) > 0) {
    }
    stop.set();
    transport.join();
  }

  const Reading expected = read_plainly(stream);
  if (handed != expected.records) {
    std::fprintf(stderr, "handed %zu records, the stream holds %zu\n", handed.size(),
                 expected.records.size());
    std::abort();
  }
  const bool desync = !result.ok() && result.error() == "framing desync on USB stream";
  if (desync != expected.desync || (!result.ok() && !desync)) {
    std::fprintf(stderr, "ended with '%s'\n", result.ok() ? "success" : result.error().c_str());
    std::abort();
  }
  return 0;
}
