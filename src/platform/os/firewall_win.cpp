#include <windows.h>

#include <netfw.h>
#include <oleauto.h>

#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/wasapi_com_win.h"
#include "platform/os/firewall.h"
#include "platform/os/firewall_rules.h"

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

// One rule as the decision takes it; nothing when a property cannot be read.
std::optional<FirewallRule> read_rule(INetFwRule* rule) {
  VARIANT_BOOL enabled = VARIANT_FALSE;
  NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_OUT;
  NET_FW_ACTION action = NET_FW_ACTION_ALLOW;
  FirewallRule out;
  Bstr ports;
  Bstr application;
  if (FAILED(rule->get_Enabled(&enabled)) || FAILED(rule->get_Direction(&direction)) ||
      FAILED(rule->get_Profiles(&out.profiles)) || FAILED(rule->get_Protocol(&out.protocol)) ||
      FAILED(rule->get_Action(&action)) || FAILED(rule->get_LocalPorts(ports.put())) ||
      FAILED(rule->get_ApplicationName(application.put()))) {
    return std::nullopt;
  }
  out.enabled = enabled != VARIANT_FALSE;
  out.inbound = direction == NET_FW_RULE_DIR_IN;
  out.block = action == NET_FW_ACTION_BLOCK;
  out.ports = ports.text();
  out.application = lower(application.text());
  return out;
}

std::optional<std::vector<FirewallRule>> read_rules(INetFwPolicy2* policy) {
  ComPtr<INetFwRules> rules;
  if (FAILED(policy->get_Rules(rules.put()))) return std::nullopt;
  ComPtr<IUnknown> listing;
  if (FAILED(rules->get__NewEnum(listing.put()))) return std::nullopt;
  ComPtr<IEnumVARIANT> each;
  if (FAILED(listing->QueryInterface(IID_IEnumVARIANT, each.put_void()))) return std::nullopt;
  std::vector<FirewallRule> out;
  for (;;) {
    Variant item;
    ULONG fetched = 0;
    const HRESULT next = each->Next(1, item.get(), &fetched);
    if (FAILED(next)) return std::nullopt;
    if (next == S_FALSE || fetched == 0) break;
    if (item.get()->vt != VT_DISPATCH || item.get()->pdispVal == nullptr) continue;
    ComPtr<INetFwRule> rule;
    if (FAILED(item.get()->pdispVal->QueryInterface(kINetFwRule, rule.put_void()))) continue;
    std::optional<FirewallRule> read = read_rule(rule.get());
    if (!read) return std::nullopt;
    out.push_back(std::move(*read));
  }
  return out;
}

std::optional<std::vector<FirewallProfile>> read_profiles(INetFwPolicy2* policy) {
  long active = 0;
  if (FAILED(policy->get_CurrentProfileTypes(&active))) return std::nullopt;
  std::vector<FirewallProfile> out;
  for (const NET_FW_PROFILE_TYPE2 type : kProfiles) {
    FirewallProfile profile;
    profile.mask = type;
    profile.active = (active & type) != 0;
    VARIANT_BOOL on = VARIANT_FALSE;
    VARIANT_BOOL block_all = VARIANT_FALSE;
    NET_FW_ACTION inbound = NET_FW_ACTION_ALLOW;
    if (profile.active) {
      if (FAILED(policy->get_FirewallEnabled(type, &on)) ||
          FAILED(policy->get_BlockAllInboundTraffic(type, &block_all)) ||
          FAILED(policy->get_DefaultInboundAction(type, &inbound))) {
        return std::nullopt;
      }
    }
    profile.enabled = on != VARIANT_FALSE;
    profile.block_all = block_all != VARIANT_FALSE;
    profile.default_block = inbound == NET_FW_ACTION_BLOCK;
    out.push_back(profile);
  }
  return out;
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
  const std::optional<std::vector<FirewallProfile>> profiles = read_profiles(policy.get());
  if (!profiles) return std::nullopt;
  const std::optional<std::vector<FirewallRule>> rules = read_rules(policy.get());
  if (!rules) return std::nullopt;
  return firewall_blocks(*profiles, *rules, this_program(), port);
}

}  // namespace quorvel
