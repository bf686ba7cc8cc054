// What the Windows Firewall's settings and rules, as read through its COM
// interface (firewall_win.cpp), say of inbound UDP on one port for this
// program. Portable, so the decision is tested on every system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel {

// One network profile (domain, private or public), as the firewall keeps it.
struct FirewallProfile {
  bool active = false;         // a network of this kind is connected now
  bool enabled = false;        // the firewall is on for it
  bool block_all = false;      // "block all incoming connections"
  bool default_block = false;  // inbound traffic no rule allows is blocked
  long mask = 0;               // its NET_FW_PROFILE_TYPE2 bit
};

// One rule. `ports` as the firewall writes them ("*", "" for any, or
// "80,443,47000-47900"); `application` the program's full path in lower
// case, empty for every program.
struct FirewallRule {
  bool enabled = false;
  bool inbound = false;
  bool block = false;  // otherwise allow
  long profiles = 0;   // NET_FW_PROFILE_TYPE2 bits
  long protocol = 0;   // 17 UDP, 6 TCP, 256 any
  std::wstring ports;
  std::wstring application;
};

// Whether `port` is among `ports`.
bool firewall_ports_cover(const std::wstring& ports, std::uint16_t port);

// True when, on a profile that is active and has the firewall on, all
// inbound traffic is blocked, an enabled inbound block rule for UDP (or any
// protocol) covers the port and this program (or every program), or the
// profile blocks by default and no such allow rule exists. A block rule
// wins over an allow rule, as in Windows. `program` in lower case.
bool firewall_blocks(const std::vector<FirewallProfile>& profiles,
                     const std::vector<FirewallRule>& rules, const std::wstring& program,
                     std::uint16_t port);

}  // namespace quorvel
