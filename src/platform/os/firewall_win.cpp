#include <windows.h>

#include <netfw.h>
#include <oleauto.h>

#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/audio/wasapi_com_win.h"
#include "platform/os/firewall.h"

namespace quorvel {
namespace {

using wasapi::ComPtr;

// Spelled out: mingw-w64 declares them without a library that defines them.
constexpr GUID kNetFwPolicy2 = {
    0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};
constexpr GUID kINetFwPolicy2 = {
    0x98325047, 0xc671, 0x4174, {0x8d, 0x81, 0xde, 0xfc, 0xd3, 0xf0, 0x31, 0x86}};
constexpr GUID kINetFwRule = {
    0xaf230d27, 0xbaba, 0x4e42, {0xac, 0xed, 0xf5, 0x24, 0xf2, 0x2c, 0xfc, 0xe2}};
constexpr long kProtocolUdp = 17;
constexpr long kProtocolAny = 256;
constexpr NET_FW_PROFILE_TYPE2 kProfiles[] = {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE,
                                              NET_FW_PROFILE2_PUBLIC};

// A BSTR that is freed.
class Bstr {
 public:
  Bstr() = default;
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(text_); }
  BSTR* put() {
    SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }
  std::wstring text() const { return text_ ? std::wstring(text_, SysStringLen(text_)) : L""; }

 private:
  BSTR text_ = nullptr;
};

// A VARIANT that is cleared.
class Variant {
 public:
  Variant() { VariantInit(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { VariantClear(&value_); }
  VARIANT* get() { return &value_; }

 private:
  VARIANT value_;
};

std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

std::wstring this_program() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"";
    if (n < path.size()) return lower(std::wstring(path.data(), n));
    path.resize(path.size() * 2);
  }
}

// "*", "" (any), or a list such as "80,443,47000-47900".
bool covers_port(const std::wstring& ports, std::uint16_t port) {
  if (ports.empty() || ports == L"*") return true;
  std::size_t start = 0;
  while (start <= ports.size()) {
    const std::size_t end = std::min(ports.find(L',', start), ports.size());
    const std::wstring item = ports.substr(start, end - start);
    unsigned low = 0;
    unsigned high = 0;
    if (std::swscanf(item.c_str(), L"%u-%u", &low, &high) == 2) {
      if (low <= port && port <= high) return true;
    } else if (std::swscanf(item.c_str(), L"%u", &low) == 1 && low == port) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

struct RuleVerdict {
  bool blocked = false;
  bool allowed = false;
};

// What one rule says of inbound UDP on the port to this program in the
// active profiles; false when a property cannot be read.
bool read_rule(INetFwRule* rule, long active, std::uint16_t port, const std::wstring& program,
               RuleVerdict& verdict) {
  VARIANT_BOOL enabled = VARIANT_FALSE;
  NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_OUT;
  long profiles = 0;
  long protocol = 0;
  NET_FW_ACTION action = NET_FW_ACTION_ALLOW;
  if (FAILED(rule->get_Enabled(&enabled)) || FAILED(rule->get_Direction(&direction)) ||
      FAILED(rule->get_Profiles(&profiles)) || FAILED(rule->get_Protocol(&protocol)) ||
      FAILED(rule->get_Action(&action))) {
    return false;
  }
  if (enabled == VARIANT_FALSE || direction != NET_FW_RULE_DIR_IN || (profiles & active) == 0) {
    return true;
  }
  if (protocol != kProtocolUdp && protocol != kProtocolAny) return true;
  Bstr ports;
  Bstr application;
  if (FAILED(rule->get_LocalPorts(ports.put())) ||
      FAILED(rule->get_ApplicationName(application.put()))) {
    return false;
  }
  const std::wstring app = lower(application.text());
  if (!app.empty() && app != program) return true;
  if (!covers_port(ports.text(), port)) return true;
  (action == NET_FW_ACTION_BLOCK ? verdict.blocked : verdict.allowed) = true;
  return true;
}

std::optional<RuleVerdict> read_rules(INetFwPolicy2* policy, long active, std::uint16_t port) {
  ComPtr<INetFwRules> rules;
  if (FAILED(policy->get_Rules(rules.put()))) return std::nullopt;
  ComPtr<IUnknown> listing;
  if (FAILED(rules->get__NewEnum(listing.put()))) return std::nullopt;
  ComPtr<IEnumVARIANT> each;
  if (FAILED(listing->QueryInterface(IID_IEnumVARIANT, each.put_void()))) return std::nullopt;
  const std::wstring program = this_program();
  RuleVerdict verdict;
  for (;;) {
    Variant item;
    ULONG fetched = 0;
    const HRESULT next = each->Next(1, item.get(), &fetched);
    if (FAILED(next)) return std::nullopt;
    if (next == S_FALSE || fetched == 0) break;
    if (item.get()->vt != VT_DISPATCH || item.get()->pdispVal == nullptr) continue;
    ComPtr<INetFwRule> rule;
    if (FAILED(item.get()->pdispVal->QueryInterface(kINetFwRule, rule.put_void()))) continue;
    if (!read_rule(rule.get(), active, port, program, verdict)) return std::nullopt;
  }
  return verdict;
}

}  // namespace

std::optional<bool> firewall_blocks_udp(std::uint16_t port) {
  const wasapi::ComScope com;
  if (!com.usable()) return std::nullopt;
  ComPtr<INetFwPolicy2> policy;
  if (FAILED(CoCreateInstance(kNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, kINetFwPolicy2,
                              policy.put_void()))) {
    return std::nullopt;
  }
  long active = 0;
  if (FAILED(policy->get_CurrentProfileTypes(&active))) return std::nullopt;
  long guarded = 0;  // the active profiles whose firewall is on
  bool blocks_by_default = false;
  for (const NET_FW_PROFILE_TYPE2 profile : kProfiles) {
    if ((active & profile) == 0) continue;
    VARIANT_BOOL on = VARIANT_FALSE;
    VARIANT_BOOL block_all = VARIANT_FALSE;
    NET_FW_ACTION inbound = NET_FW_ACTION_ALLOW;
    if (FAILED(policy->get_FirewallEnabled(profile, &on))) return std::nullopt;
    if (on == VARIANT_FALSE) continue;
    if (FAILED(policy->get_BlockAllInboundTraffic(profile, &block_all)) ||
        FAILED(policy->get_DefaultInboundAction(profile, &inbound))) {
      return std::nullopt;
    }
    if (block_all != VARIANT_FALSE) return true;
    guarded |= profile;
    blocks_by_default = blocks_by_default || inbound == NET_FW_ACTION_BLOCK;
  }
  if (guarded == 0) return false;
  const std::optional<RuleVerdict> rules = read_rules(policy.get(), guarded, port);
  if (!rules) return std::nullopt;
  // Windows lets a block rule win over any allow rule.
  return rules->blocked || (blocks_by_default && !rules->allowed);
}

}  // namespace quorvel
