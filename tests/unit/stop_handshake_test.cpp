// The hold of a stop requested on a thread that must not return before the
// program has stopped (the console's close on Windows).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/stop_handshake.h"

namespace quorvel {
namespace {

using std::chrono::milliseconds;

TEST(StopHandshake, HoldsTheRequesterUntilTheStopIsOver) {
  StopHandshake handshake;
  std::atomic<bool> stopped{false};
  std::atomic<bool> requester_saw_stopped{false};
  std::thread requester([&] {
    handshake.request();
    // A bound far beyond the stop, so only the finish can end the wait.
    const bool finished = handshake.wait_finished(milliseconds(60000));
    requester_saw_stopped.store(finished && stopped.load());
  });
  while (!handshake.requested()) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(100));  // the program's stop
  stopped.store(true);
  handshake.finish();
  requester.join();
  EXPECT_TRUE(requester_saw_stopped.load());
}

TEST(StopHandshake, GivesUpAtTheBoundWhenTheStopNeverEnds) {
  StopHandshake handshake;
  handshake.request();
  EXPECT_TRUE(handshake.requested());
  EXPECT_FALSE(handshake.wait_finished(milliseconds(50)));
}

TEST(StopHandshake, ARequestAfterTheFinishIsNotHeld) {
  StopHandshake handshake;
  EXPECT_FALSE(handshake.requested());
  handshake.finish();
  handshake.request();
  EXPECT_TRUE(handshake.wait_finished(milliseconds(60000)));
}

}  // namespace
}  // namespace quorvel
