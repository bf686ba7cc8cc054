// The WiFi transport and the stream socket on real Winsock, on loopback.
#include <winsock2.h>

#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/os_error.h"
#include "common/stop_flag.h"
#include "platform/net/socket.h"
#include "platform/net/winsock.h"
#include "receiver/udp_transport.h"

namespace quorvel {
namespace {

// A plain Winsock client, independent of the code under test.
class Client {
 public:
  // For SOCK_DGRAM, connect only fixes the destination, so it succeeds with nobody listening; for
  // SOCK_STREAM it completes a real handshake. Winsock must already be started, which the tests
  // ensure by calling free_port first.
  Client(int type, std::uint16_t port) : s_(::socket(AF_INET, type, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(s_, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  }
  ~Client() { closesocket(s_); }
  bool connected() const { return connected_; }
  void send_bytes(const std::vector<std::uint8_t>& bytes) {
    // The result is ignored because a datagram that goes missing is made up for by the next round
    // of the UDP test.
    send(s_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
  }

 private:
  SOCKET s_;
  bool connected_ = false;
};

// A port the system picked as free just now.
std::uint16_t free_port(int type) {
  EXPECT_TRUE(net::winsock_ready().ok());
  SOCKET s = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is still zero from the initialiser, which makes bind choose a free port;
  // getsockname then reads back which one.
  bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int length = sizeof address;
  getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  // Closed so that the caller can bind the port itself. From here on the number is merely free,
  // not reserved.
  closesocket(s);
  return ntohs(address.sin_port);
}

TEST(WinsockUdp, DeliversDatagramsAndDropsOversizedOnes) {
  ASSERT_TRUE(net::winsock_ready().ok());
  const std::uint16_t port = free_port(SOCK_DGRAM);
  StopFlag stop;
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  // The receiver thread fills sizes under the mutex and raises stop from inside the callback; that
  // flag ends both run_udp and the sending loop below.
  std::thread receiver([&] {
    const Status done = run_udp(port, stop, [&](std::span<const std::uint8_t> packet) {
      std::lock_guard lock(mutex);
      sizes.push_back(packet.size());
      // The end of a round that was received from its start.
      const bool full_round_seen =
          std::find(sizes.begin(), sizes.end(), kMaxPacketBytes) != sizes.end();
      // A receiver that binds in the middle of a round may see only the 3-byte packet. Sizes is
      // then {3} and the run goes on; the next whole round makes it {3, kMaxPacketBytes, 3} and
      // stops it.
      if (packet.size() == 3 && full_round_seen) stop.set();
    });
    EXPECT_TRUE(done.ok()) << done.error();
  });
  Client client(SOCK_DGRAM, port);
  // Datagrams sent before the receiver has bound are lost; keep sending
  // the sequence until the last one has been seen.
  for (int round = 0; round < 500 && !stop.is_set(); ++round) {
    client.send_bytes(std::vector<std::uint8_t>(kMaxPacketBytes, 1));
    // One byte over the limit: the callback must never be handed a packet of this size.
    client.send_bytes(std::vector<std::uint8_t>(kMaxPacketBytes + 1, 2));
    client.send_bytes(std::vector<std::uint8_t>(3, 3));
    Sleep(10);
  }
  receiver.join();
  std::lock_guard lock(mutex);
  ASSERT_FALSE(sizes.empty());
  // The packet that raised the flag must also be the last one delivered, so run_udp may hand over
  // nothing after stop is set.
  EXPECT_EQ(sizes.back(), 3u);
  for (std::size_t size : sizes) EXPECT_NE(size, kMaxPacketBytes + 1);
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), kMaxPacketBytes), sizes.end());
}

TEST(WinsockUdp, HeldPortGivesWindowsText) {
  auto first = net::Socket::bind_udp_any(0);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::uint16_t port = free_port(SOCK_DGRAM);
  // The holder has to outlive the run_udp call, since its open socket is what keeps the port
  // taken.
  auto holder = net::Socket::bind_udp_any(port);
  ASSERT_TRUE(holder.ok()) << holder.error();
  StopFlag stop;
  // Stop is never set here, so the call is expected to come back by itself with the bind error.
  const Status second = run_udp(port, stop, [](std::span<const std::uint8_t>) {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(),
            "Only one usage of each socket address (protocol/network address/port) is normally "
            "permitted (os error 10048)");
}

TEST(WinsockStream, AcceptsOneConnectionAndReadsUntilClose) {
  const std::uint16_t port = free_port(SOCK_STREAM);
  auto listener = net::Socket::listen_tcp_loopback(port);
  ASSERT_TRUE(listener.ok()) << listener.error();
  // The outer result carries a socket error, the inner optional a connection; nobody waiting is a
  // success with an empty optional.
  auto none = listener->accept();
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());  // nobody yet, and it did not block

  std::vector<std::uint8_t> received;
  {
    std::optional<Client> client;
    client.emplace(SOCK_STREAM, port);
    ASSERT_TRUE(client->connected());
    std::optional<net::Socket> phone;
    // A wait that times out is harmless: accept then gives an empty optional and the loop goes
    // round again.
    while (!phone) {
      auto ready = listener->wait_readable(std::chrono::milliseconds(100));
      ASSERT_TRUE(ready.ok()) << ready.error();
      auto accepted = listener->accept();
      ASSERT_TRUE(accepted.ok()) << accepted.error();
      if (*accepted) phone = std::move(**accepted);
    }
    client->send_bytes({0, 2, 0xAB, 0xCD});
    std::uint8_t buffer[16];
    // TCP keeps no message boundaries, so the four bytes may arrive over several reads and are
    // collected until complete.
    while (received.size() < 4) {
      auto ready = phone->wait_readable(std::chrono::milliseconds(200));
      ASSERT_TRUE(ready.ok()) << ready.error();
      if (!*ready) continue;
      auto n = phone->receive(buffer);
      ASSERT_TRUE(n.ok()) << n.error();
      // An empty optional means no data yet, so there is no count to append.
      if (*n) received.insert(received.end(), buffer, buffer + **n);
    }
    EXPECT_EQ(received, (std::vector<std::uint8_t>{0, 2, 0xAB, 0xCD}));
    // The client goes away: the stream ends with a read of 0.
    std::optional<std::size_t> closed;
    client.reset();
    // Closed stays empty while there is nothing to read; only a count of 0, not an empty optional,
    // marks the end of the stream.
    while (!closed || *closed != 0) {
      auto ready = phone->wait_readable(std::chrono::milliseconds(200));
      ASSERT_TRUE(ready.ok());
      if (!*ready) continue;
      auto n = phone->receive(buffer);
      ASSERT_TRUE(n.ok()) << n.error();
      closed = *n;
    }
    EXPECT_EQ(*closed, 0u);
  }
}

// No receive timeout is ever set, so a timed-out receive is a connection
// that died (keep-alive or retransmission gave up), never "no data yet".
TEST(WinsockStream, OnlyWouldBlockAndInterruptionMeanNoDataYet) {
  // Each code is paired with whether the reader may keep waiting; a lost connection listed as true
  // would leave it waiting for data that cannot come.
  const std::vector<std::pair<int, bool>> table = {
      {WSAEWOULDBLOCK, true}, {WSAEINTR, true},         {WSAETIMEDOUT, false},
      {WSAECONNRESET, false}, {WSAECONNABORTED, false}, {WSAENOTCONN, false},
  };
  for (const auto& [error, waits] : table)
    EXPECT_EQ(net::stream_receive_waits(error), waits) << error;
}

TEST(WindowsErrorTexts, WinsockCodesInWindowsWords) {
  EXPECT_EQ(os_error_text(WSAECONNREFUSED),
            "No connection could be made because the target machine actively refused it "
            "(os error 10061)");
  // Only the first 40 characters are compared, up to the space after "was"; the rest of the
  // message is left open.
  EXPECT_EQ(os_error_text(WSAEMSGSIZE).substr(0, 40), "A message sent on a datagram socket was ");
}

}  // namespace
}  // namespace quorvel
