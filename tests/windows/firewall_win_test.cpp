// The firewall check against the system's own firewall COM interface, under
// Wine. Real Windows answers every call; what it answers is for real
// Windows to show (README).
#include <gtest/gtest.h>

#include <windows.h>

#include <netfw.h>

#include "platform/audio/wasapi_com_win.h"
#include "platform/os/firewall.h"

namespace quorvel {
namespace {

constexpr GUID kNetFwPolicy2 = {
    0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};
constexpr GUID kINetFwPolicy2 = {
    0x98325047, 0xc671, 0x4174, {0x8d, 0x81, 0xde, 0xfc, 0xd3, 0xf0, 0x31, 0x86}};

// What Wine's hnetcfg answers, call by call: the policy is made, but
// neither the active profiles, nor whether the firewall is on, nor the
// rules' listing is there, so the check cannot tell (and says so rather
// than guess either way).
TEST(FirewallWin, UnderWineTheCheckCannotTell) {
  const wasapi::ComScope com;
  ASSERT_TRUE(com.usable());
  wasapi::ComPtr<INetFwPolicy2> policy;
  ASSERT_EQ(CoCreateInstance(kNetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, kINetFwPolicy2,
                             policy.put_void()),
            S_OK);
  long active = 0;
  EXPECT_EQ(policy->get_CurrentProfileTypes(&active), E_NOTIMPL);
  VARIANT_BOOL on = VARIANT_FALSE;
  EXPECT_EQ(policy->get_FirewallEnabled(NET_FW_PROFILE2_PRIVATE, &on), E_NOTIMPL);
  wasapi::ComPtr<INetFwRules> rules;
  ASSERT_EQ(policy->get_Rules(rules.put()), S_OK);
  long count = -1;
  EXPECT_EQ(rules->get_Count(&count), S_OK);
  EXPECT_EQ(count, 0);
  wasapi::ComPtr<IUnknown> listing;
  EXPECT_EQ(rules->get__NewEnum(listing.put()), E_NOTIMPL);

  EXPECT_EQ(firewall_blocks_udp(47801), std::nullopt);
}

}  // namespace
}  // namespace quorvel
