// The USB transport on real Winsock, on loopback: a phone that closes its
// stream is waited for on a listener opened again at once, and a second
// phone is refused while one is served. adb is a recording stand-in: no
// Android debug bridge (nor phone) exists here.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/event_sink.h"
#include "common/stop_flag.h"
#include "platform/net/winsock.h"
#include "platform/os/process.h"
#include "receiver/usb_transport.h"
#include "support/event_recorder.h"

namespace quorvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Answers every call at once with success and keeps what was asked.
class RecordingAdb : public ProcessRunner {
 public:
  // Ignores the program name and the cancel callback and joins the arguments with single spaces,
  // so {"reverse", "--remove", "tcp:5000"} is kept as "reverse --remove tcp:5000". The lock is
  // needed because run_usb calls this from its own thread.
  Result<ProcessOutput> run(const std::string&, const std::vector<std::string>& args,
                            const std::function<bool()>&) override {
    std::string line;
    for (const std::string& a : args) line += (line.empty() ? "" : " ") + a;
    std::lock_guard lock(mutex_);
    calls_.push_back(line);
    return ProcessOutput{};
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// A plain Winsock client, independent of the code under test.
class Phone {
 public:
  // Winsock must already be started; the test sees to that by calling free_port first. A failed
  // connect is kept in connected_ rather than reported, since the second phone is meant to fail.
  explicit Phone(std::uint16_t port) : s_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(s_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  ~Phone() { closesocket(s_); }
  Phone(const Phone&) = delete;
  Phone& operator=(const Phone&) = delete;
  bool connected() const { return connected_; }
  // Frames the body with its length as two bytes, high byte first: {1, 2, 3} goes out as 00 03 01
  // 02 03. The body must therefore stay within 65535 bytes.
  bool send_record(const Bytes& body) const {
    Bytes bytes = {static_cast<std::uint8_t>(body.size() >> 8),
                   static_cast<std::uint8_t>(body.size() & 0xff)};
    bytes.insert(bytes.end(), body.begin(), body.end());
    return send(s_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()),
                0) == static_cast<int>(bytes.size());
  }
  // Ends only the sending side, so the receiver reads the end of the stream after the record; the
  // socket itself lives until the destructor.
  void finish() const { shutdown(s_, SD_SEND); }

 private:
  SOCKET s_;
  bool connected_ = false;
};

std::uint16_t free_port() {
  EXPECT_TRUE(net::winsock_ready().ok());
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, which makes the system pick an unused one; getsockname then reads
  // it back.
  bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(s);
  return ntohs(address.sin_port);
}

TEST(WinsockUsbTransport, APhoneThatClosesIsTakenAgainAndASecondOneIsRefused) {
  const std::uint16_t port = free_port();
  const std::string waiting =
      "USB · waiting for phone on tcp " + std::to_string(port) + " (adb reverse) ...";
  const std::string gone = "USB · phone gone · " + waiting;
  const std::string connected = "USB · phone connected";
  testing::RecordingSink events;
  StopFlag stop;
  RecordingAdb adb;
  std::mutex mutex;
  std::vector<Bytes> packets;
  auto done = std::async(std::launch::async, [&] {
    return run_usb(events.sink, port, stop, adb, [&](std::span<const std::uint8_t> p) {
      std::lock_guard lock(mutex);
      packets.emplace_back(p.begin(), p.end());
    });
  });
  // Counts exact matches over the whole recording, not just new events, so callers pass a running
  // total: the third visit waits for three.
  const auto reported = [&](const std::string& text, std::size_t times) {
    return events.recorder->wait_until([&](const std::vector<testing::RecordedEvent>& all) {
      std::size_t seen = 0;
      for (const auto& e : all) seen += e.name == EventSink::kStatus && e.payload == text;
      return seen >= times;
    });
  };
  ASSERT_TRUE(reported(waiting, 1));

  const std::vector<Bytes> visits = {{1, 2, 3}, {4}, {5, 6}};
  for (std::size_t i = 0; i < visits.size(); ++i) {
    SCOPED_TRACE(i);
    Phone phone(port);
    ASSERT_TRUE(phone.connected());
    // A connect can succeed before the program accepts it, so the status is what shows that this
    // phone is being served and the second one may try.
    ASSERT_TRUE(reported(connected, i + 1));
    if (i == 0) {
      Phone second(port);
      EXPECT_FALSE(second.connected()) << "a second phone while one is served";
    }
    ASSERT_TRUE(phone.send_record(visits[i]));
    phone.finish();
    // The next phone may connect only after this status, which also announces the renewed wait.
    ASSERT_TRUE(reported(gone, i + 1));
  }
  stop.set();
  // Waits for the transport's thread to end, so packets can be read below without the mutex.
  const Status result = done.get();
  EXPECT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(packets, visits);
  const std::string forward = "tcp:" + std::to_string(port);
  // One reverse covers all three visits, and its removal comes last, after the stop.
  EXPECT_EQ(adb.calls(), (std::vector<std::string>{"version", "reverse " + forward + " " + forward,
                                                   "reverse --remove " + forward}));
}

}  // namespace
}  // namespace quorvel
