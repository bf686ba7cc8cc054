#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "receiver/host_address.h"

namespace quorvel {
namespace {

TEST(HostAddress, UsbIsAlwaysLoopback) {
  EXPECT_EQ(host_address(true), "127.0.0.1");
}

TEST(HostAddress, WifiGivesADottedIpv4Address) {
  const std::string address = host_address(false);
  in_addr parsed{};
  ASSERT_EQ(inet_pton(AF_INET, address.c_str(), &parsed), 1) << address;
  char printed[INET_ADDRSTRLEN] = {};
  ASSERT_NE(inet_ntop(AF_INET, &parsed, printed, sizeof printed), nullptr);
  EXPECT_EQ(address, printed) << "dotted decimal in its plain form";
  EXPECT_NE(parsed.s_addr, htonl(INADDR_ANY));
}

// Run by tests/e2e/test_host_address.py inside network namespaces it builds,
// with the address the probe must find there (or "127.0.0.1" where there is
// no route to the outside).
TEST(HostAddressInNamespace, FindsTheRoutedAddress) {
  const char* expected = std::getenv("QUORVEL_EXPECTED_HOST_ADDRESS");
  if (expected == nullptr) GTEST_SKIP() << "needs a namespace made by test_host_address.py";
  EXPECT_EQ(host_address(false), expected);
  EXPECT_EQ(host_address(true), "127.0.0.1");
}

}  // namespace
}  // namespace quorvel
