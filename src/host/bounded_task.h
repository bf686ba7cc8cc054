// One slow body at a time, run off the calling thread and answered within a
// time limit: a body stuck on another program (a sound server that stopped
// answering) must not hold up the window's thread, nor leave the page's call
// without an answer.
//
// start() spawns the body's thread and a watcher thread. The watcher calls
// `answer` once: with the body's result when it ends within the limit, else
// with the timeout text when the limit passes (the body goes on, and its
// late result is dropped). Until the body itself has ended, another start
// is refused (the body may not run twice at once). `answer` runs on the
// watcher's thread; the body's exceptions become error texts.
//
// Destroying the task wakes the watcher at once (it then answers nothing)
// and waits for it. A body that has ended is joined; one still stuck is left
// to end with the process, as nothing can make it return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"

namespace quorvel {

class BoundedTask {
 public:
  // `busy_text` is the refusal of a start while a body still runs.
  BoundedTask(std::chrono::milliseconds limit, std::string timeout_text, std::string busy_text)
      : limit_(limit),
        timeout_text_(std::move(timeout_text)),
        busy_text_(std::move(busy_text)),
        state_(std::make_shared<State>()) {}
  ~BoundedTask();
  BoundedTask(const BoundedTask&) = delete;
  BoundedTask& operator=(const BoundedTask&) = delete;

  // Fails (without running anything) while the last body still runs, or when
  // a thread cannot be made.
  Status start(std::function<Status()> body, std::function<void(Status)> answer);

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Status> result;
    bool body_running = false;
    bool closing = false;
  };

  void retire_threads();

  std::chrono::milliseconds limit_;
  std::string timeout_text_;
  std::string busy_text_;
  std::shared_ptr<State> state_;
  std::thread body_;
  std::thread watcher_;
};

}  // namespace quorvel
