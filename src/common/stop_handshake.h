// A stop asked for on a thread that must not return before the program has
// stopped: on Windows the console's close, a log-off and a shut-down end the
// process as soon as their handler returns, so the handler holds on until
// the run has stopped, its announcement said goodbye and its last lines went
// out.
//
// Any thread may call any member. It only ever moves forward: requested,
// then finished; a request after the finish is not waited for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace quorvel {

class StopHandshake {
 public:
  // Marks the stop as asked for; waking the program is the caller's.
  void request();
  bool requested() const;

  // The program has stopped: every waiter returns.
  void finish();

  // Waits for finish(), at most `bound`; true when it came.
  bool wait_finished(std::chrono::milliseconds bound);

 private:
  mutable std::mutex mutex_;
  std::condition_variable finished_changed_;
  bool requested_ = false;
  bool finished_ = false;
};

}  // namespace quorvel
