/*
 * Pairs one non-blocking UDP socket on the mDNS port with an eventfd, so that a single poll can
 * wait for packets and for another thread's wake-up. open() looks at the port first, then sets the
 * options, binds and returns the finished object; group packets arrive only after join() has run
 * for an interface. wait() tells which descriptor fired, and receive() is then called repeatedly
 * until it yields an empty optional. wake() touches nothing but the eventfd, while the socket and
 * the shared receive buffer belong to the thread that waits.
 */
#include "platform/mdns/multicast_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/os_error.h"
#include "platform/os/unique_fd.h"

namespace quorvel::mdns {
namespace {

// An IPv4 UDP datagram carries at most 65507 bytes (65535 less 20 for IP and 8 for UDP), so it
// fits whole.
constexpr std::size_t kReceiveBufferSize = 65536;

Status set_option(int fd, int level, int name, int value, const char* what) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) {
    return make_error(std::string(what) + ": " + last_os_error_text());
  }
  return {};
}

// Binding to the wildcard address lets one socket take both group packets and unicast ones. The
// probe and the real socket use the same address, so the probe's answer holds for the real bind.
sockaddr_in any_address_on_mdns_port() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kMdnsPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  return address;
}

// RFC 6762 15.1: a bind without the reuse options fails when any other
// socket holds the port.
PortSharing port_in_use_already() {
  // The probe is local to this function, so it is gone before open() binds; still held, it would
  // itself make that bind fail. A bind failure of whatever cause counts as shared.
  UniqueFd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return PortSharing::kShared;  // cannot tell: assume the worse
  const sockaddr_in address = any_address_on_mdns_port();
  return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
             ? PortSharing::kAlone
             : PortSharing::kShared;
}

// The group's bytes are already in network order (224 first), so they are copied without htonl.
in_addr group_address() {
  in_addr address;
  std::memcpy(&address, kMdnsGroup.data(), 4);
  return address;
}

}  // namespace

// Defined here to keep system types out of the header. The move operations and destructor below
// are defaulted after it, since unique_ptr needs the complete type to destroy it.
struct MulticastSocket::Handles {
  UniqueFd fd;
  UniqueFd wake;  // an eventfd
};

MulticastSocket::MulticastSocket(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
MulticastSocket::MulticastSocket(MulticastSocket&&) noexcept = default;
MulticastSocket& MulticastSocket::operator=(MulticastSocket&&) noexcept = default;
MulticastSocket::~MulticastSocket() = default;

// A timeout leaves both flags false, and both can be true at once. poll takes a negative timeout
// as endless, so callers clamp theirs to zero, as the responder's loop does.
Result<MulticastSocket::Ready> MulticastSocket::wait(std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{handles_->fd.get(), POLLIN, 0}, {handles_->wake.get(), POLLIN, 0}};
  const int ready = ::poll(fds, 2, static_cast<int>(timeout.count()));
  if (ready < 0) {
    if (errno == EINTR) return Ready{};
    return make_error("mDNS wait: " + last_os_error_text());
  }
  Ready out;
  out.packet = (fds[0].revents & POLLIN) != 0;
  // Reading sets the counter back to zero; unread, it would end every later poll at once. Wakes
  // merge: three calls to wake() leave a count of 3, and one read clears them all.
  if (fds[1].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = ::read(handles_->wake.get(), &count, sizeof count);
    out.woken = true;
  }
  return out;
}

void MulticastSocket::wake() {
  // An eventfd takes exactly eight bytes and adds them to its counter. The count stays until read,
  // so a wake that comes before the wait is not lost.
  const std::uint64_t one = 1;
  // A full counter still wakes the thread; nothing to handle.
  [[maybe_unused]] const ssize_t written = ::write(handles_->wake.get(), &one, sizeof one);
}

Result<MulticastSocket> MulticastSocket::open() {
  // A unicast datagram to a port that several sockets share reaches only
  // one of them, so a responder that found the port taken must not ask for
  // unicast replies. One that binds after us is not seen here; it finds us
  // and takes the shared view itself.
  const PortSharing sharing = port_in_use_already();
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return make_error("mDNS socket: " + last_os_error_text());
  const int f = fd.get();
  // Other responders (avahi, browsers) may hold 5353 already; all of them
  // get every multicast packet.
  if (Status s = set_option(f, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"); !s)
    return s.take_error();
  // The kernel consults the reuse options while binding, so both must be set before the bind
  // below.
  if (Status s = set_option(f, SOL_SOCKET, SO_REUSEPORT, 1, "SO_REUSEPORT"); !s)
    return s.take_error();
  // Makes recvmsg attach an in_pktinfo, from which receive() fills in the interface and the
  // destination.
  if (Status s = set_option(f, IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO"); !s) return s.take_error();
  // Multicast has a TTL of its own, with a default of 1, so this and IP_TTL are both set: one for
  // group packets, one for unicast replies.
  if (Status s = set_option(f, IPPROTO_IP, IP_MULTICAST_TTL, 255, "IP_MULTICAST_TTL"); !s)
    return s.take_error();
  if (Status s = set_option(f, IPPROTO_IP, IP_TTL, 255, "IP_TTL"); !s) return s.take_error();
  // Linux applies the loop on the sending side: without it, other responders on this machine would
  // not hear us.
  if (Status s = set_option(f, IPPROTO_IP, IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP"); !s)
    return s.take_error();
  // Only the groups this socket joined, on the interfaces it joined them on.
  if (Status s = set_option(f, IPPROTO_IP, IP_MULTICAST_ALL, 0, "IP_MULTICAST_ALL"); !s)
    return s.take_error();

  const sockaddr_in address = any_address_on_mdns_port();
  if (::bind(f, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return make_error("mDNS socket bind to port 5353: " + last_os_error_text());
  }
  // Non-blocking, so neither wake() nor the read in wait() can stall its thread.
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.valid()) return make_error("mDNS responder eventfd: " + last_os_error_text());
  MulticastSocket socket(std::make_unique<Handles>(Handles{std::move(fd), std::move(wake)}));
  socket.buffer_.resize(kReceiveBufferSize);
  socket.sharing_ = sharing;
  return socket;
}

// The interface is named by index alone, with the address left zero. EADDRINUSE means the socket
// is already a member there and counts as success.
Status MulticastSocket::join(unsigned interface_index) {
  ip_mreqn request{};
  request.imr_multiaddr = group_address();
  request.imr_ifindex = static_cast<int>(interface_index);
  if (setsockopt(handles_->fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) !=
          0 &&
      errno != EADDRINUSE) {
    return make_error("joining the mDNS group: " + last_os_error_text());
  }
  return {};
}

void MulticastSocket::leave(unsigned interface_index) {
  ip_mreqn request{};
  request.imr_multiaddr = group_address();
  request.imr_ifindex = static_cast<int>(interface_index);
  setsockopt(handles_->fd.get(), IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
}

// A unicast packet ignores `interface`, which may then be null, and leaves by the system's
// routing. A multicast needs an interface with at least one IPv4 address.
Status MulticastSocket::send(const OutgoingPacket& packet, const NetworkInterface* interface) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (packet.unicast_to) {
    std::memcpy(&to.sin_addr, packet.unicast_to->address.data(), 4);
    to.sin_port = htons(packet.unicast_to->port);
  } else {
    if (interface == nullptr || interface->ipv4.empty())
      return make_error("no interface to multicast on");
    // The outgoing interface is a setting of the socket, not of the packet, so it is set again
    // before each multicast; otherwise a packet would leave by the interface of the one before.
    ip_mreqn out{};
    std::memcpy(&out.imr_address, interface->ipv4.front().address.data(), 4);
    out.imr_ifindex = static_cast<int>(interface->index);
    if (setsockopt(handles_->fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) {
      return make_error("IP_MULTICAST_IF: " + last_os_error_text());
    }
    to.sin_addr = group_address();
    to.sin_port = htons(kMdnsPort);
  }
  const ssize_t sent = ::sendto(handles_->fd.get(), packet.bytes.data(), packet.bytes.size(),
                                MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent < 0) return make_error("mDNS send: " + last_os_error_text());
  return {};
}

Result<std::optional<MulticastSocket::Received>> MulticastSocket::receive() {
  // Skipped packets and interrupted calls go round again, so an empty result means that the queue
  // is drained.
  for (;;) {
    sockaddr_in from{};
    iovec io{buffer_.data(), buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    // recvmsg overwrites the lengths and flags in this header, so it is built afresh on each turn.
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t size = ::recvmsg(handles_->fd.get(), &message, MSG_DONTWAIT);
    if (size < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<Received>();
      if (errno == EINTR) continue;
      return make_error("mDNS receive: " + last_os_error_text());
    }
    if ((message.msg_flags & MSG_TRUNC) != 0 || from.sin_family != AF_INET) continue;
    Received received;
    // Copied out, because the next receive() overwrites the buffer.
    received.bytes.assign(buffer_.begin(), buffer_.begin() + size);
    std::memcpy(received.source.address.data(), &from.sin_addr, 4);
    received.source.port = ntohs(from.sin_port);
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(c), sizeof info);
        received.interface_index = static_cast<unsigned>(info.ipi_ifindex);
        received.to_multicast_group = std::memcmp(&info.ipi_addr, kMdnsGroup.data(), 4) == 0;
      }
    }
    return std::optional<Received>(std::move(received));
  }
}

}  // namespace quorvel::mdns
