// The single-instance claim on the real named mutex and event.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/os/single_instance.h"

namespace quorvel {
namespace {

// A generous bound on waiting for the claim's thread; reaching it means the
// activation never came.
constexpr DWORD kPatienceMs = 60'000;

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::string unique_name(const char* role) {
  return std::string("com.quorvel.test.") + role + "-" + std::to_string(GetCurrentProcessId());
}

TEST(SingleInstance, ALaterClaimAsksTheFirstToComeForward) {
  const UniqueHandle activated(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(activated);
  std::atomic<int> activations{0};
  const std::string name = unique_name("forward");
  Result<InstanceOutcome> first = claim_single_instance(name, [&] {
    ++activations;
    SetEvent(activated.get());
    // What on_activate throws stays on the claim's thread.
    throw std::runtime_error("the window could not come forward");
  });
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_NE(first->claim, nullptr);

  // Asked twice, one after the other: the first (throwing) answer leaves the
  // claim listening.
  for (int ask = 1; ask <= 2; ++ask) {
    Result<InstanceOutcome> later =
        claim_single_instance(name, [] { ADD_FAILURE() << "a later claim listens"; });
    ASSERT_TRUE(later.ok()) << later.error();
    EXPECT_EQ(later->claim, nullptr);
    ASSERT_EQ(WaitForSingleObject(activated.get(), kPatienceMs), WAIT_OBJECT_0) << ask;
    EXPECT_EQ(activations.load(), ask);
  }
}

TEST(SingleInstance, ReleasingTheClaimLetsTheNextLaunchBeFirst) {
  const std::string name = unique_name("release");
  Result<InstanceOutcome> first = claim_single_instance(name, [] {});
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_NE(first->claim, nullptr);
  first->claim.reset();

  Result<InstanceOutcome> next = claim_single_instance(name, [] {});
  ASSERT_TRUE(next.ok()) << next.error();
  EXPECT_NE(next->claim, nullptr);
}

TEST(SingleInstance, NamesAreIndependent) {
  Result<InstanceOutcome> one = claim_single_instance(unique_name("one"), [] {});
  Result<InstanceOutcome> two = claim_single_instance(unique_name("two"), [] {});
  ASSERT_TRUE(one.ok() && two.ok());
  EXPECT_NE(one->claim, nullptr);
  EXPECT_NE(two->claim, nullptr);
}

}  // namespace
}  // namespace quorvel
