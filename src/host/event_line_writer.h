// Headless mode's event output: one JSON line per event on a descriptor
// (standard output), written by a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/event_sink.h"

namespace quorvel {

// deliver() only queues the line and returns: whoever emits (the receiver's
// worker above all) never waits for the reader of the output. The writer
// thread writes the lines in order, each whole.
//
// When the reader falls behind, level events are coalesced: while a level
// line waits at the end of the queue, a newer level replaces its text, so
// the screen gets the latest value and the order of events is kept (a level
// never passes a status, error or pairing line). Every other event is kept;
// they are few.
//
// When the descriptor can take no more writes for good (the reader closed
// the pipe: EPIPE, with SIGPIPE ignored by the caller), the queue is dropped,
// every later deliver() fails, and `on_closed` is called once, on the writer
// thread.
//
// Threads: deliver() from any thread; finish() and the destructor from the
// owner's. The thread is started by the constructor and inherits the
// caller's signal mask.
class EventLineWriter final : public EventListener {
 public:
  EventLineWriter(int fd, std::function<void()> on_closed);
  ~EventLineWriter() override;
  EventLineWriter(const EventLineWriter&) = delete;
  EventLineWriter& operator=(const EventLineWriter&) = delete;

  // Queues the event's line. False once the output has closed or finish()
  // has begun, or when the line cannot be made.
  bool deliver(std::string_view name, const nlohmann::json& payload) override;

  // Writes what is queued for at most `grace`, then ends the thread; what a
  // reader that does not read still holds back by then is dropped. Called
  // again, it does nothing.
  void finish(std::chrono::milliseconds grace);

  // Lines replaced by a newer level line before they were written (for
  // observation).
  std::size_t coalesced() const;

 private:
  void run();
  // Writes one line whole; false when the output closed or `deadline` passed.
  bool write_line(const std::string& line);

  const int fd_;
  const std::function<void()> on_closed_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  // Index in lines_ of the newest level line that is still waiting, if any.
  std::optional<std::size_t> waiting_level_;
  std::size_t coalesced_ = 0;
  bool finishing_ = false;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::thread thread_;
};

}  // namespace quorvel
