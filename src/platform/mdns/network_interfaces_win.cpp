/*
 * Reads the adapters from GetAdaptersAddresses and keeps those that are up, can multicast, are not
 * loopback and have an IPv4 address. Each adapter carries its own address list, so one pass builds
 * a complete record. Addresses and interfaces are then sorted, so two readings of an unchanged
 * system compare equal. Netmasks are worked out from prefix lengths, and on_link() later applies
 * them.
 */
#include <winsock2.h>

#include <iphlpapi.h>
#include <ws2tcpip.h>
// The COM headers define `interface` as a keyword of their own.
#undef interface

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/os_error.h"
#include "platform/mdns/network_interfaces.h"
#include "platform/os/wide_text.h"

namespace quorvel::mdns {
namespace {

// Prefix 20 shifts the ones left by 12, giving 0xFFFFF000, or 255.255.240.0. Zero is handled apart
// because shifting a 32-bit value by 32 is undefined, and lengths above 32 count as 32.
Ipv4Bytes netmask_of(unsigned prefix_length) {
  const std::uint32_t mask =
      prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - std::min(prefix_length, 32u));
  return {static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
          static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)};
}

}  // namespace

Result<std::vector<NetworkInterface>> read_network_interfaces() {
  // The list is read into a buffer of the size the call asks for; an
  // interface that appears in between makes it ask again.
  std::vector<unsigned char> buffer(16 * 1024);
  // Only unicast addresses are used below, so the other kinds are left out of the answer.
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // Starts as "too small" so that the loop runs at least once. After four tries that all overflow,
  // this value is still set and is returned as an error.
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    // The failed call has put the needed size into `size`.
    if (result == ERROR_BUFFER_OVERFLOW) buffer.resize(size);
  }
  // No adapter at all is a valid, empty answer rather than an error.
  if (result == ERROR_NO_DATA) return std::vector<NetworkInterface>();
  if (result != NO_ERROR) return make_error(os_error_text(static_cast<int>(result)));

  std::vector<NetworkInterface> out;
  // The records and everything they point to lie inside `buffer`, so it must stay alive and
  // unchanged during the walk.
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
       adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp || adapter->NoMulticast ||
        adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK || adapter->IfIndex == 0) {
      continue;
    }
    NetworkInterface interface;
    interface.index = adapter->IfIndex;
    interface.name = from_wide(adapter->FriendlyName != nullptr ? adapter->FriendlyName : L"");
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      const sockaddr* address = unicast->Address.lpSockaddr;
      if (address == nullptr) continue;
      if (address->sa_family == AF_INET) {
        Ipv4Address ipv4;
        std::memcpy(ipv4.address.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr,
                    4);
        // Windows reports the length of the on-link prefix instead of a mask.
        ipv4.netmask = netmask_of(unicast->OnLinkPrefixLength);
        interface.ipv4.push_back(ipv4);
      } else if (address->sa_family == AF_INET6) {
        Ipv6Bytes ipv6;
        std::memcpy(ipv6.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        interface.ipv6.push_back(ipv6);
      }
    }
    if (interface.ipv4.empty()) continue;
    // Sorting brings equal addresses together, which unique needs to remove them.
    std::sort(interface.ipv4.begin(), interface.ipv4.end());
    interface.ipv4.erase(std::unique(interface.ipv4.begin(), interface.ipv4.end()),
                         interface.ipv4.end());
    std::sort(interface.ipv6.begin(), interface.ipv6.end());
    interface.ipv6.erase(std::unique(interface.ipv6.begin(), interface.ipv6.end()),
                         interface.ipv6.end());
    out.push_back(std::move(interface));
  }
  // Adapters come in no order to rely on, so the order by index is made here.
  std::sort(out.begin(), out.end(),
            [](const NetworkInterface& a, const NetworkInterface& b) { return a.index < b.index; });
  return out;
}

bool on_link(const NetworkInterface& interface, const Ipv4Bytes& address) {
  return std::any_of(interface.ipv4.begin(), interface.ipv4.end(), [&](const Ipv4Address& own) {
    for (int i = 0; i < 4; ++i) {
      if ((own.address[i] & own.netmask[i]) != (address[i] & own.netmask[i])) return false;
    }
    return true;
  });
}

}  // namespace quorvel::mdns
