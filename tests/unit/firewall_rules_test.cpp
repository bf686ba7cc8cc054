// The Windows Firewall decision on the settings and rules as its COM
// interface gives them (what real Windows hands over is read in
// firewall_win.cpp; Wine gives no profiles, tests/windows/firewall_win_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/firewall_rules.h"

namespace quorvel {
namespace {

// One bit each, with the values Windows uses for its profile types, so that profiles combine as a
// mask: 2 & 4 is 0, which is why a public-only rule does not help on a private network.
constexpr long kDomain = 1;
constexpr long kPrivate = 2;
constexpr long kPublic = 4;
const std::wstring kProgram = L"c:\\users\\ann\\appdata\\local\\programs\\quorvel\\quorvel.exe";

FirewallProfile profile(long mask, bool active, bool default_block = true) {
  FirewallProfile p;
  p.mask = mask;
  p.active = active;
  p.enabled = true;
  p.default_block = default_block;
  return p;
}

// The defaults give an enabled inbound rule that matches the question asked below: this program,
// UDP (protocol 17), the private profile and any port. A case overrides just what it is about, so
// its result hangs on that.
FirewallRule rule(bool block, std::wstring application = kProgram, std::wstring ports = L"*",
                  long protocol = 17, long profiles = kPrivate) {
  FirewallRule r;
  r.enabled = true;
  r.inbound = true;
  r.block = block;
  r.profiles = profiles;
  r.protocol = protocol;
  r.ports = std::move(ports);
  r.application = std::move(application);
  return r;
}

// Each list is asked about port 47801. The range 47000-47900 holds it, 47802-47900 starts one too
// high, and 478010 and 47801x must not match merely because they begin with the same five digits.
TEST(FirewallRules, PortLists) {
  const struct {
    const wchar_t* ports;
    bool covers;
  } cases[] = {
      {L"*", true},
      {L"", true},
      {L"47801", true},
      {L"47800", false},
      {L"80,47801,443", true},
      {L"47000-47900", true},
      {L"47802-47900", false},
      {L"478010", false},
      {L"47801x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(firewall_ports_cover(c.ports, 47801), c.covers) << c.ports;
}

TEST(FirewallRules, WhatBlocksThePort) {
  FirewallRule disabled = rule(false);
  disabled.enabled = false;
  FirewallRule outbound = rule(false);
  outbound.inbound = false;
  // The default here is to allow, and the case adds an allow rule as well, so a blocked result can
  // only come from block_all.
  FirewallProfile all_blocked = profile(kPrivate, true, false);
  all_blocked.block_all = true;
  // This profile blocks by default and its case has no rules, so only the cleared enabled flag can
  // leave the port open.
  FirewallProfile off = profile(kPrivate, true);
  off.enabled = false;
  // The domain and public profiles block by default too but are inactive, so the cases using this
  // list are decided by the private profile.
  const std::vector<FirewallProfile> home = {profile(kDomain, false), profile(kPrivate, true),
                                             profile(kPublic, false)};
  const struct {
    const char* name;
    std::vector<FirewallProfile> profiles;
    std::vector<FirewallRule> rules;
    bool blocked;
  } cases[] = {
      {"no rule for us: blocked by default", home, {}, true},
      {"allowed for this program", home, {rule(false)}, false},
      {"allowed for every program on the port", home, {rule(false, L"", L"47801")}, false},
      {"allowed for any protocol", home, {rule(false, kProgram, L"*", 256)}, false},
      {"allowed for TCP only", home, {rule(false, kProgram, L"*", 6)}, true},
      {"allowed for another program", home, {rule(false, L"c:\\other.exe")}, true},
      {"allowed on another port", home, {rule(false, kProgram, L"5000")}, true},
      {"allowed on public networks only", home, {rule(false, kProgram, L"*", 17, kPublic)}, true},
      {"allow rule disabled", home, {disabled}, true},
      {"allow rule outbound", home, {outbound}, true},
      {"the prompt's block rule wins", home, {rule(false), rule(true)}, true},
      {"a block rule elsewhere", home, {rule(false), rule(true, kProgram, L"5000")}, false},
      {"all inbound blocked", {all_blocked}, {rule(false)}, true},
      {"default allow", {profile(kPrivate, true, false)}, {}, false},
      {"firewall off", {off}, {}, false},
      {"nothing active", {profile(kPrivate, false)}, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firewall_blocks(c.profiles, c.rules, kProgram, 47801), c.blocked) << c.name;
  }
}

}  // namespace
}  // namespace quorvel
