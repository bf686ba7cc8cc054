/*
 * Turns the flat list from getifaddrs, which has one entry per address, into one record per usable
 * interface. Entries are grouped by interface index, then those without IPv4 are dropped and the
 * address lists are sorted and stripped of duplicates. That fixed order lets callers compare two
 * readings with == and see only real changes. on_link() works on these records alone and asks the
 * system nothing.
 */
#include "platform/mdns/network_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "common/os_error.h"

namespace quorvel::mdns {
namespace {

// Frees the whole list at once, on every way out of the function.
struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

Result<std::vector<NetworkInterface>> read_network_interfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return make_error(last_os_error_text());
  const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  // An ordered map, so walking it later yields the interfaces sorted by index.
  std::map<unsigned, NetworkInterface> by_index;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    // Interfaces without an address appear with a null ifa_addr, which must not be followed.
    if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr) continue;
    const unsigned flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
    const unsigned index = if_nametoindex(entry->ifa_name);
    // Zero means the name no longer resolves: the interface went away after the list was taken.
    if (index == 0) continue;
    // Creates the record at the first entry for this index and finds it again for the later ones.
    NetworkInterface& interface = by_index[index];
    interface.index = index;
    interface.name = entry->ifa_name;
    if (entry->ifa_addr->sa_family == AF_INET) {
      Ipv4Address address;
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      std::memcpy(address.address.data(), &in->sin_addr, 4);
      if (entry->ifa_netmask != nullptr) {
        const auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
        std::memcpy(address.netmask.data(), &mask->sin_addr, 4);
      }
      interface.ipv4.push_back(address);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      Ipv6Bytes address;
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      std::memcpy(address.data(), &in6->sin6_addr, 16);
      interface.ipv6.push_back(address);
    }
  }

  std::vector<NetworkInterface> out;
  for (auto& [index, interface] : by_index) {
    // Checked only after all entries are grouped, since an IPv6 entry may come before the
    // interface's IPv4 one.
    if (interface.ipv4.empty()) continue;
    // unique removes only neighbouring duplicates, so the sort has to come first.
    std::sort(interface.ipv4.begin(), interface.ipv4.end());
    interface.ipv4.erase(std::unique(interface.ipv4.begin(), interface.ipv4.end()),
                         interface.ipv4.end());
    std::sort(interface.ipv6.begin(), interface.ipv6.end());
    interface.ipv6.erase(std::unique(interface.ipv6.begin(), interface.ipv6.end()),
                         interface.ipv6.end());
    out.push_back(std::move(interface));
  }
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
