#include "host/bounded_task.h"

#include <exception>
#include <utility>

namespace quorvel {

BoundedTask::~BoundedTask() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->changed.notify_all();
  if (watcher_.joinable()) watcher_.join();
  if (!body_.joinable()) return;
  bool running = false;
  {
    std::lock_guard lock(state_->mutex);
    running = state_->body_running;
  }
  // The thread holds its own share of the state, so it may outlive us.
  if (running) {
    body_.detach();
  } else {
    body_.join();
  }
}

void BoundedTask::retire_threads() {
  if (watcher_.joinable()) watcher_.join();
  if (body_.joinable()) body_.join();
}

Status BoundedTask::start(std::function<Status()> body, std::function<void(Status)> answer) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->body_running) return make_error(busy_text_);
  }
  // Both have finished: the body said so, and its watcher was woken by it.
  retire_threads();
  {
    std::lock_guard lock(state_->mutex);
    state_->result.reset();
    state_->body_running = true;
  }
  const std::shared_ptr<State> state = state_;
  try {
    body_ = std::thread([state, body = std::move(body)] {
      Status outcome;
      try {
        outcome = body();
      } catch (const std::exception& fault) {
        outcome = make_error(fault.what());
      } catch (...) {
        outcome = make_error("unexpected failure");
      }
      {
        std::lock_guard lock(state->mutex);
        state->result = std::move(outcome);
        state->body_running = false;
      }
      state->changed.notify_all();
    });
  } catch (const std::exception& fault) {
    std::lock_guard lock(state_->mutex);
    state_->body_running = false;
    return make_error(std::string("cannot start a thread: ") + fault.what());
  }
  try {
    watcher_ = std::thread(
        [state, limit = limit_, timeout_text = timeout_text_, answer = std::move(answer)] {
          Status outcome;
          {
            std::unique_lock lock(state->mutex);
            state->changed.wait_for(lock, limit,
                                    [&] { return state->result.has_value() || state->closing; });
            if (state->closing) return;
            outcome = state->result ? *state->result : Status(make_error(timeout_text));
          }
          try {
            answer(std::move(outcome));
          } catch (...) {
            // Nobody is left to tell.
          }
        });
  } catch (const std::exception& fault) {
    // The body runs on; its result goes unheard, as after a timeout.
    return make_error(std::string("cannot start a thread: ") + fault.what());
  }
  return {};
}

}  // namespace quorvel
