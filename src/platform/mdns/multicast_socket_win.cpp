// Winsock: the packet's interface and destination come from WSARecvMsg with
// IP_PKTINFO; the wait is a WSAEventSelect event beside a plain event for
// the wake-up, both waited for at once.
#include <winsock2.h>

#include <mswsock.h>
#include <ws2tcpip.h>
// The COM headers define `interface` as a keyword of their own.
#undef interface

#include <cstring>

#include "common/os_error.h"
#include "platform/mdns/multicast_socket.h"
#include "platform/net/winsock.h"

namespace quorvel::mdns {
namespace {

constexpr std::size_t kReceiveBufferSize = 65536;

// Winsock keeps its error apart from errno; it has to be read before another call replaces it.
std::string last_error_text() {
  return os_error_text(WSAGetLastError());
}

// DWORD is four bytes wide, the size these integer and BOOL options expect.
Status set_option(SOCKET s, int level, int name, DWORD value, const char* what) {
  if (setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return make_error(std::string(what) + ": " + last_error_text());
  }
  return {};
}

in_addr group_address() {
  in_addr address;
  std::memcpy(&address, kMdnsGroup.data(), 4);
  return address;
}

// Windows joins a group by the interface's address; the first IPv4 one of
// the interface with that index.
std::optional<in_addr> interface_address(unsigned interface_index) {
  // The list is read anew on each call, so an interface that has gone or lost its IPv4 addresses
  // yields nothing. The addresses are sorted, so the lowest one is taken, by the same rule as in
  // send().
  Result<std::vector<NetworkInterface>> interfaces = read_network_interfaces();
  if (!interfaces) return std::nullopt;
  for (const NetworkInterface& interface : *interfaces) {
    if (interface.index == interface_index && !interface.ipv4.empty()) {
      in_addr address;
      std::memcpy(&address, interface.ipv4.front().address.data(), 4);
      return address;
    }
  }
  return std::nullopt;
}

}  // namespace

// Owns the socket and both events. Each member starts at its invalid value, so an early return
// from open() releases just what had been created by then. Copying is deleted because two owners
// would close the same handles twice.
struct MulticastSocket::Handles {
  SOCKET socket = INVALID_SOCKET;
  WSAEVENT readable = WSA_INVALID_EVENT;
  HANDLE wake = nullptr;
  LPFN_WSARECVMSG recvmsg = nullptr;

  Handles() = default;
  Handles(const Handles&) = delete;
  Handles& operator=(const Handles&) = delete;
  ~Handles() {
    if (socket != INVALID_SOCKET) closesocket(socket);
    if (readable != WSA_INVALID_EVENT) WSACloseEvent(readable);
    if (wake != nullptr) CloseHandle(wake);
  }
};

// These members are defined after Handles because unique_ptr needs the complete type to destroy
// it.
MulticastSocket::MulticastSocket(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
MulticastSocket::MulticastSocket(MulticastSocket&&) noexcept = default;
MulticastSocket& MulticastSocket::operator=(MulticastSocket&&) noexcept = default;
MulticastSocket::~MulticastSocket() = default;

Result<MulticastSocket> MulticastSocket::open() {
  // Winsock has to be started before the first socket call, or that call fails.
  if (Status s = net::winsock_ready(); !s) return s.take_error();
  auto handles = std::make_unique<Handles>();
  handles->socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (handles->socket == INVALID_SOCKET) return make_error("mDNS socket: " + last_error_text());
  const SOCKET s = handles->socket;
  // Other responders (the system's, browsers) may hold 5353 already; all
  // of them get every multicast packet.
  if (Status st = set_option(s, SOL_SOCKET, SO_REUSEADDR, 1, "SO_REUSEADDR"); !st)
    return st.take_error();
  // Without this option WSARecvMsg would deliver no IN_PKTINFO, and receive() would leave the
  // interface at 0 and the group flag false.
  if (Status st = set_option(s, IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO"); !st)
    return st.take_error();
  // Group packets and unicast packets have separate TTL settings, hence the two options.
  if (Status st = set_option(s, IPPROTO_IP, IP_MULTICAST_TTL, 255, "IP_MULTICAST_TTL"); !st)
    return st.take_error();
  if (Status st = set_option(s, IPPROTO_IP, IP_TTL, 255, "IP_TTL"); !st) return st.take_error();
  // Windows applies this option on the receiving socket, unlike Linux, where the sender decides.
  // Here it governs whether we see multicasts sent from this machine.
  if (Status st = set_option(s, IPPROTO_IP, IP_MULTICAST_LOOP, 1, "IP_MULTICAST_LOOP"); !st)
    return st.take_error();

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kMdnsPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return make_error("mDNS socket bind to port 5353: " + last_error_text());
  }

  // WSARecvMsg is an extension function that is not linked directly: its address is asked of the
  // socket's provider by GUID. receive() calls it through the stored pointer, so open() fails
  // without it.
  GUID recvmsg_id = WSAID_WSARECVMSG;
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &recvmsg_id, sizeof recvmsg_id,
               &handles->recvmsg, sizeof handles->recvmsg, &returned, nullptr, nullptr) != 0) {
    return make_error("mDNS WSARecvMsg: " + last_error_text());
  }
  handles->readable = WSACreateEvent();
  // The wake event resets itself: the wait that it ends also clears it, and several wakes before
  // that count as one. The event from WSACreateEvent is manual-reset, so wait() clears that one by
  // hand.
  handles->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (handles->readable == WSA_INVALID_EVENT || handles->wake == nullptr) {
    return make_error("mDNS responder event: " + os_error_text(static_cast<int>(GetLastError())));
  }
  // Also makes the socket non-blocking.
  if (WSAEventSelect(s, handles->readable, FD_READ) != 0) {
    return make_error("mDNS WSAEventSelect: " + last_error_text());
  }
  MulticastSocket socket(std::move(handles));
  socket.buffer_.resize(kReceiveBufferSize);
  // Windows' own DNS Client service shares 5353 from Windows 10 on and may
  // bind after us (it starts and stops with the network), and which of the
  // sharing sockets gets a unicast datagram is not ours to know: a free port
  // now says nothing of the run.
  socket.sharing_ = PortSharing::kShared;
  return socket;
}

// At most one flag is set per call. If both events are signalled, the lower index wins and only
// `packet` is reported; the wake event is not consumed and ends the next wait at once. A timeout
// matches neither index and returns with both flags false.
Result<MulticastSocket::Ready> MulticastSocket::wait(std::chrono::milliseconds timeout) {
  const HANDLE events[2] = {handles_->readable, handles_->wake};
  // A timeout of -1 ms would become 0xFFFFFFFF, which is INFINITE, so callers must not pass
  // negative values; the responder's loop clamps to zero.
  const DWORD which = WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(timeout.count()));
  Ready out;
  if (which == WAIT_FAILED) {
    return make_error("mDNS wait: " + os_error_text(static_cast<int>(GetLastError())));
  }
  // The reset comes before the caller starts to receive. Done afterwards, it could wipe out the
  // signal of a packet that arrived in between, which would then lie unread until the next one.
  if (which == WAIT_OBJECT_0) {
    // FD_READ is signalled again by the next receive while data remains.
    WSAResetEvent(handles_->readable);
    out.packet = true;
  }
  if (which == WAIT_OBJECT_0 + 1) out.woken = true;
  return out;
}

// The event stays set until a wait consumes it, so a wake that comes just before the wait still
// ends it.
void MulticastSocket::wake() {
  SetEvent(handles_->wake);
}

// Takes the index like its Linux counterpart but has to turn it into an address first, so an
// interface without IPv4 is an error here. WSAEADDRINUSE is taken to mean already joined.
Status MulticastSocket::join(unsigned interface_index) {
  const std::optional<in_addr> local = interface_address(interface_index);
  if (!local) return make_error("joining the mDNS group: no such interface");
  ip_mreq request{};
  request.imr_multiaddr = group_address();
  request.imr_interface = *local;
  if (setsockopt(handles_->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP,
                 reinterpret_cast<const char*>(&request), sizeof request) != 0 &&
      WSAGetLastError() != WSAEADDRINUSE) {
    return make_error("joining the mDNS group: " + last_error_text());
  }
  return {};
}

void MulticastSocket::leave(unsigned interface_index) {
  const std::optional<in_addr> local = interface_address(interface_index);
  // With no address left there is nothing to name the membership by, so the call ends quietly.
  if (!local) return;
  ip_mreq request{};
  request.imr_multiaddr = group_address();
  request.imr_interface = *local;
  setsockopt(handles_->socket, IPPROTO_IP, IP_DROP_MEMBERSHIP,
             reinterpret_cast<const char*>(&request), sizeof request);
}

Status MulticastSocket::send(const OutgoingPacket& packet, const NetworkInterface* interface) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  // A unicast reply needs no interface and follows the system's routes; `interface` may be null
  // then.
  if (packet.unicast_to) {
    std::memcpy(&to.sin_addr, packet.unicast_to->address.data(), 4);
    to.sin_port = htons(packet.unicast_to->port);
  } else {
    if (interface == nullptr || interface->ipv4.empty())
      return make_error("no interface to multicast on");
    // The option takes a bare address here. It stays in force on the socket, so it is set before
    // each multicast, as consecutive packets may leave by different interfaces.
    in_addr out;
    std::memcpy(&out, interface->ipv4.front().address.data(), 4);
    if (setsockopt(handles_->socket, IPPROTO_IP, IP_MULTICAST_IF,
                   reinterpret_cast<const char*>(&out), sizeof out) != 0) {
      return make_error("IP_MULTICAST_IF: " + last_error_text());
    }
    to.sin_addr = group_address();
    to.sin_port = htons(kMdnsPort);
  }
  const int sent = sendto(handles_->socket, reinterpret_cast<const char*>(packet.bytes.data()),
                          static_cast<int>(packet.bytes.size()), 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (sent == SOCKET_ERROR) return make_error("mDNS send: " + last_error_text());
  return {};
}

Result<std::optional<MulticastSocket::Received>> MulticastSocket::receive() {
  // Packets and errors that are skipped lead to another try, so an empty result means that nothing
  // is waiting.
  for (;;) {
    sockaddr_in from{};
    WSABUF data{static_cast<ULONG>(buffer_.size()), reinterpret_cast<char*>(buffer_.data())};
    alignas(WSACMSGHDR) char control[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
    WSAMSG message{};
    message.name = reinterpret_cast<sockaddr*>(&from);
    message.namelen = sizeof from;
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control = WSABUF{sizeof control, control};
    DWORD size = 0;
    // With neither an OVERLAPPED nor a completion routine the call is finished when it returns, so
    // the name and control buffers can live on the stack.
    if (handles_->recvmsg(handles_->socket, &message, &size, nullptr, nullptr) != 0) {
      // Kept in a variable because several codes are compared. WSAECONNRESET reports that an
      // earlier unicast send met a closed port; the socket itself goes on working.
      const int error = WSAGetLastError();
      if (error == WSAEWOULDBLOCK) return std::optional<Received>();
      // Too large for any DNS message, or a stale ICMP report: skip it.
      if (error == WSAEMSGSIZE || error == WSAECONNRESET || error == WSAEINTR) continue;
      return make_error("mDNS receive: " + last_error_text());
    }
    if ((message.dwFlags & MSG_TRUNC) != 0 || from.sin_family != AF_INET) continue;
    Received received;
    // Only the `size` bytes received are copied; the rest of the buffer may hold remains of
    // earlier packets.
    received.bytes.assign(buffer_.begin(), buffer_.begin() + size);
    std::memcpy(received.source.address.data(), &from.sin_addr, 4);
    received.source.port = ntohs(from.sin_port);
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&message); c != nullptr;
         c = WSA_CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        IN_PKTINFO info;
        // Copied rather than cast, so the read does not depend on how the control data is aligned.
        std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
        received.interface_index = info.ipi_ifindex;
        // Compares the destination address of the packet, not its sender, with the group.
        received.to_multicast_group = std::memcmp(&info.ipi_addr, kMdnsGroup.data(), 4) == 0;
      }
    }
    return std::optional<Received>(std::move(received));
  }
}

}  // namespace quorvel::mdns
