/*
 * Runs run_udp against real loopback sockets and checks which datagrams reach its callback, in
 * what order, and how the call ends. Tests of a running loop use a helper that owns the thread:
 * wait until the port is held, send, wait for the packets, then stop. The loop's thread and the
 * test share the packet list and the result under one mutex. Tests that expect an immediate return
 * call run_udp directly on the test's own thread.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/stop_flag.h"
#include "platform/os/unique_fd.h"
#include "receiver/udp_transport.h"
#include "support/loopback.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The loop on one port in a thread of its own, recording what it is handed.
class Loop {
 public:
  explicit Loop(std::uint16_t port) : port_(port) {
    thread_ = std::thread([this] {
      Status status = run_udp(port_, stop_, [this](std::span<const std::uint8_t> packet) {
        // A span does not own its bytes, so the packet is copied, under the lock that the waiting
        // test also takes.
        std::lock_guard lock(mutex_);
        packets_.emplace_back(packet.begin(), packet.end());
        changed_.notify_all();
      });
      std::lock_guard lock(mutex_);
      // Set only once run_udp has returned, so a result that is present means the loop has ended,
      // whether by a stop or by a failure.
      result_ = std::move(status);
      changed_.notify_all();
    });
  }
  ~Loop() { stop(); }

  // Waits until the loop holds its port (see wait_udp_port_in_use for why it
  // is not probed with a bind).
  bool bound() const { return testing::wait_udp_port_in_use(port_); }

  void stop() {
    // The flag must be set before the join, or the join would wait on a loop that has no reason to
    // end. The joinable check lets a test stop the loop itself and the destructor call this again.
    stop_.set();
    if (thread_.joinable()) thread_.join();
  }

  bool wait_for_packets(std::size_t count) {
    std::unique_lock lock(mutex_);
    // False after ten seconds without enough packets. More than `count` also passes, so a test
    // that must rule out extras compares the whole list afterwards.
    return changed_.wait_for(lock, 10s, [&] { return packets_.size() >= count; });
  }

  std::optional<Status> wait_for_result() {
    std::unique_lock lock(mutex_);
    // On a timeout the result is still empty, so the caller gets nothing instead of blocking for
    // good.
    changed_.wait_for(lock, 10s, [&] { return result_.has_value(); });
    return result_;
  }

  std::vector<Bytes> packets() {
    std::lock_guard lock(mutex_);
    return packets_;
  }

 private:
  std::uint16_t port_;
  StopFlag stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> packets_;
  std::optional<Status> result_;
  std::thread thread_;
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  // Bytes climb by 7 modulo 256, so seed 1 gives 1, 8, 15. Different seeds tell datagrams of equal
  // length apart, and a shifted or cut copy does not compare equal.
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

TEST(UdpTransport, HandsOverEveryDatagramThatFitsAndDropsLongerOnes) {
  const std::uint16_t port = testing::free_udp_port();
  Loop loop(port);
  ASSERT_TRUE(loop.bound());
  const testing::UdpSender sender;

  struct Case {
    Bytes datagram;
    bool delivered;
  } cases[] = {
      {Bytes{}, true},           {pattern(1, 1), true},      {pattern(9, 2), true},
      {pattern(1500, 3), true},  {pattern(5000, 4), false},  {pattern(4096, 5), true},
      {pattern(4097, 6), false}, {pattern(65000, 7), false}, {pattern(100, 8), true},
  };
  std::vector<Bytes> expected;
  for (const Case& c : cases) {
    ASSERT_TRUE(sender.send(port, c.datagram));
    if (c.delivered) expected.push_back(c.datagram);
  }
  ASSERT_TRUE(loop.wait_for_packets(expected.size()));
  loop.stop();
  // The last datagram sent is one that is delivered, so the long ones before it have been dealt
  // with by now; had one been handed over, even in part, the lists would differ.
  EXPECT_EQ(loop.packets(), expected);
  auto result = loop.wait_for_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok()) << result->error();
}

TEST(UdpTransport, DatagramsFromTwoSendersAreBothHandedOver) {
  const std::uint16_t port = testing::free_udp_port();
  Loop loop(port);
  ASSERT_TRUE(loop.bound());
  const testing::UdpSender first;
  const testing::UdpSender second;
  std::vector<Bytes> sent;
  for (std::uint8_t i = 0; i < 10; ++i) {
    sent.push_back(pattern(20, i));
    // Even numbers go out from the first socket and odd ones from the second, so a loop that
    // stayed with its first sender would never reach ten packets.
    ASSERT_TRUE((i % 2 ? second : first).send(port, sent.back()));
  }
  ASSERT_TRUE(loop.wait_for_packets(sent.size()));
  EXPECT_EQ(loop.packets(), sent);
}

// One datagram from a fresh socket of `family` to `loopback` (127.0.0.1 or
// ::1) on `port`; false when that stack is unavailable here.
bool send_from(int family, const char* loopback, std::uint16_t port, const Bytes& datagram) {
  const UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  // Large enough for either family's address; `length` then tells sendto how much of it is in use.
  sockaddr_storage to{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(to);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, loopback, &a.sin6_addr);
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(to);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, loopback, &a.sin_addr);
    length = sizeof a;
  }
  return ::sendto(fd.get(), datagram.data(), datagram.size(), 0,
                  reinterpret_cast<const sockaddr*>(&to),
                  length) == static_cast<ssize_t>(datagram.size());
}

TEST(UdpTransport, TakesDatagramsOverIpv4AndIpv6OnTheSamePort) {
  const std::uint16_t port = testing::free_udp_port();
  Loop loop(port);
  ASSERT_TRUE(loop.bound());
  const Bytes over_v4 = pattern(40, 1), over_v6 = pattern(40, 2);
  ASSERT_TRUE(send_from(AF_INET, "127.0.0.1", port, over_v4));
  ASSERT_TRUE(send_from(AF_INET6, "::1", port, over_v6)) << "IPv6 loopback is needed here";
  ASSERT_TRUE(loop.wait_for_packets(2));
  EXPECT_EQ(loop.packets(), (std::vector<Bytes>{over_v4, over_v6}));
}

TEST(UdpTransport, APortHeldElsewhereEndsTheLoopWithTheSystemText) {
  const std::uint16_t port = testing::free_udp_port();
  const testing::BoundUdpSocket holder(port);
  ASSERT_TRUE(holder.valid());
  // Never set: the call has to return by itself because the port is taken.
  StopFlag stop;
  const Status status = run_udp(port, stop, [](std::span<const std::uint8_t>) {});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Address already in use (os error 98)");
}

TEST(UdpTransport, APortHeldOverIpv6OnlyIsInUseToo) {
  const std::uint16_t port = testing::free_udp_port();
  const UniqueFd holder(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(holder);
  const int v6_only = 1;
  // Must come before the bind. It keeps the holder off the IPv4 side of the port, so the conflict
  // can come from IPv6 alone.
  ASSERT_EQ(::setsockopt(holder.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only), 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(port);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  StopFlag stop;
  const Status status = run_udp(port, stop, [](std::span<const std::uint8_t>) {});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Address already in use (os error 98)");
}

TEST(UdpTransport, StopWhileIdleReturnsPromptlyAndFreesThePort) {
  const std::uint16_t port = testing::free_udp_port();
  Loop loop(port);
  ASSERT_TRUE(loop.bound());
  std::this_thread::sleep_for(50ms);  // let the loop settle into its wait
  const auto before = std::chrono::steady_clock::now();
  loop.stop();
  // Covers the join as well, so the bound is on the whole way out of the wait, not just on setting
  // the flag.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  auto result = loop.wait_for_result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok());
  EXPECT_TRUE(loop.packets().empty());
  EXPECT_TRUE(testing::BoundUdpSocket(port).valid()) << "the socket is closed on the way out";
}

TEST(UdpTransport, PortZeroLetsTheSystemChoose) {
  StopFlag stop;
  // Set before the call, so run_udp returns at once on this thread and success shows that port 0
  // is accepted.
  stop.set();
  const Status status = run_udp(0, stop, [](std::span<const std::uint8_t>) {});
  EXPECT_TRUE(status.ok()) << status.error();
}

}  // namespace
}  // namespace quorvel
