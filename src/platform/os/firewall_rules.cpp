/*
 * Decides from plain profile and rule data whether inbound UDP to a port is blocked.
 * firewall_blocks() walks the profiles that are active and switched on, and one that blocks is
 * enough. For each it keeps the rules that applies() matches, which in turn leaves the port text
 * to firewall_ports_cover(). Nothing is kept between calls.
 */
#include "platform/os/firewall_rules.h"

#include <algorithm>
#include <cwchar>

namespace quorvel {
namespace {

constexpr long kProtocolUdp = 17;
constexpr long kProtocolAny = 256;

bool applies(const FirewallRule& rule, long profiles, const std::wstring& program,
             std::uint16_t port) {
  return rule.enabled && rule.inbound && (rule.profiles & profiles) != 0 &&
         (rule.protocol == kProtocolUdp || rule.protocol == kProtocolAny) &&
         (rule.application.empty() || rule.application == program) &&
         firewall_ports_cover(rule.ports, port);
}

}  // namespace

bool firewall_ports_cover(const std::wstring& ports, std::uint16_t port) {
  if (ports.empty() || ports == L"*") return true;
  std::size_t start = 0;
  while (start <= ports.size()) {
    const std::size_t end = std::min(ports.find(L',', start), ports.size());
    const std::wstring item = ports.substr(start, end - start);
    unsigned low = 0;
    unsigned high = 0;
    wchar_t rest = 0;
    // `rest` catches trailing characters: "47000-47900" converts exactly two items, while
    // "47000-47900x" converts three and is skipped.
    if (std::swscanf(item.c_str(), L"%u-%u%lc", &low, &high, &rest) == 2) {
      if (low <= port && port <= high) return true;
    } else if (std::swscanf(item.c_str(), L"%u%lc", &low, &rest) == 1 && low == port) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool firewall_blocks(const std::vector<FirewallProfile>& profiles,
                     const std::vector<FirewallRule>& rules, const std::wstring& program,
                     std::uint16_t port) {
  for (const FirewallProfile& profile : profiles) {
    if (!profile.active || !profile.enabled) continue;
    if (profile.block_all) return true;
    bool allowed = false;
    for (const FirewallRule& rule : rules) {
      if (!applies(rule, profile.mask, program, port)) continue;
      // A block rule decides at once, whereas an allow rule is only remembered, so their order in
      // the list does not matter.
      if (rule.block) return true;
      allowed = true;
    }
    if (profile.default_block && !allowed) return true;
  }
  return false;
}

}  // namespace quorvel
