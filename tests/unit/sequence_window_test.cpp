#include "receiver/sequence_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

struct Arrival {
  std::uint32_t seq;
  std::chrono::milliseconds at;
  std::optional<std::uint32_t> step;  // nothing: dropped
};

TEST(SequenceWindow, TakesEachNumberOnceAndReanchorsOnlyAfterASilence) {
  const std::optional<std::uint32_t> dropped;
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
  } cases[] = {
      {"in order", {{7, 0ms, 1}, {8, 20ms, 1}, {10, 40ms, 2}}},
      {"across the wrap", {{4294967295u, 0ms, 1}, {0, 20ms, 1}, {2, 40ms, 2}}},
      {"duplicate of the newest", {{7, 0ms, 1}, {7, 1ms, dropped}}},
      {"late then its duplicate",
       {{10, 0ms, 1}, {12, 20ms, 2}, {11, 21ms, 0}, {11, 22ms, dropped}}},
      {"a late frame does not move the step",
       {{10, 0ms, 1}, {12, 20ms, 2}, {11, 21ms, 0}, {13, 40ms, 1}}},
      {"the oldest number of the window", {{100, 0ms, 1}, {37, 1ms, 0}}},
      {"just below the window", {{100, 0ms, 1}, {36, 1ms, dropped}}},
      {"a jump back while the stream goes on", {{5000, 0ms, 1}, {0, 999ms, dropped}}},
      {"a jump back after a second of silence",
       {{5000, 0ms, 1}, {0, 1000ms, 1}, {1, 1020ms, 1}, {4999, 1040ms, dropped}}},
      {"a silence does not open the window to repeats",
       {{5000, 0ms, 1}, {4990, 5000ms, 0}, {5000, 10000ms, dropped}}},
      {"far ahead starts a fresh window",
       {{10, 0ms, 1}, {1000, 20ms, 990}, {10, 40ms, dropped}, {999, 60ms, 0}}},
  };
  const auto origin = std::chrono::steady_clock::time_point{} + 1h;
  for (const Case& c : cases) {
    SequenceWindow window;
    for (const Arrival& a : c.arrivals) {
      EXPECT_EQ(window.accept(a.seq, origin + a.at), a.step) << c.what << ", seq " << a.seq;
    }
  }
}

TEST(SequenceWindow, ConcealedNumbersCountAsPlayed) {
  const auto t = std::chrono::steady_clock::time_point{} + 1h;
  SequenceWindow window;
  window.accept(10, t);
  window.accept(13, t);
  window.mark_played(11);
  EXPECT_EQ(window.accept(11, t), std::nullopt);
  EXPECT_EQ(window.accept(12, t), 0u);
}

}  // namespace
}  // namespace quorvel
