/*
 * Feeds SequenceWindow scripted packet numbers at made-up times and checks the step it returns for
 * each. One test walks a table and gives every row a window of its own, since an answer depends on
 * the arrivals before it, then compares the restart count. The other marks a number as played
 * without an arrival and checks that its late packet is refused. No real clock is read, so the
 * one-second silence is tested to the millisecond.
 */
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
  // The distance from the newest number so far; 1 for a first arrival or a restart, 0 for a late
  // number that is still taken.
  std::optional<std::uint32_t> step;  // nothing: dropped
};

TEST(SequenceWindow, TakesEachNumberOnceAndReanchorsOnlyAfterASilence) {
  const std::optional<std::uint32_t> dropped;
  // With 100 the newest, 37 is taken and 36 is not, so the window spans 64 numbers. Distances wrap
  // at 2^32: 0 after 4294967295 is a step of 1. A far jump waits for its successor, then counts
  // from the old newest: 1001 - 10 = 991.
  struct Case {
    const char* what;
    std::vector<Arrival> arrivals;
    std::uint64_t restarts = 0;  // the window started afresh: a new stream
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
      {"a jump back after a second of silence, once the next frame follows",
       {{5000, 0ms, 1},
        {0, 1000ms, dropped},
        {1, 1020ms, 1},
        {2, 1040ms, 1},
        {0, 1060ms, dropped},
        {4999, 1080ms, dropped}},
       1},
      {"a silence does not open the window to repeats",
       {{5000, 0ms, 1}, {4990, 5000ms, 0}, {5000, 10000ms, dropped}}},
      {"far ahead starts a fresh window once the next frame follows",
       {{10, 0ms, 1},
        {1000, 20ms, dropped},
        {1001, 40ms, 991},
        {10, 60ms, dropped},
        {1000, 80ms, dropped},
        {999, 100ms, 0}}},
      {"a new stream after a silence, before the old one left its first numbers",
       {{0, 0ms, 1},
        {1, 20ms, 1},
        {2, 40ms, 1},
        {0, 1100ms, dropped},
        {1, 1120ms, 1},
        {2, 1140ms, 1},
        {3, 1160ms, 1}},
       1},
      {"stray random numbers never move the window",
       {{10, 0ms, 1},
        {900000, 10ms, dropped},
        {123456789, 15ms, dropped},
        {11, 20ms, 1},
        {3000000000u, 1500ms, dropped},
        {77, 1510ms, dropped},
        {12, 1520ms, 1}}},
  };
  const auto origin = std::chrono::steady_clock::time_point{} + 1h;
  for (const Case& c : cases) {
    SequenceWindow window;
    for (const Arrival& a : c.arrivals) {
      EXPECT_EQ(window.accept(a.seq, origin + a.at), a.step) << c.what << ", seq " << a.seq;
    }
    EXPECT_EQ(window.restarts(), c.restarts) << c.what;
  }
}

TEST(SequenceWindow, ConcealedNumbersCountAsPlayed) {
  const auto t = std::chrono::steady_clock::time_point{} + 1h;
  SequenceWindow window;
  window.accept(10, t);
  // Leaves 11 and 12 open. Only 11 is then marked, so 12 must still be taken as late.
  window.accept(13, t);
  window.mark_played(11);
  EXPECT_EQ(window.accept(11, t), std::nullopt);
  EXPECT_EQ(window.accept(12, t), 0u);
}

}  // namespace
}  // namespace quorvel
