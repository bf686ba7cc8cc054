#include "host/event_line_writer.h"

#include <algorithm>
#include <cerrno>
#include <climits>

#include "host/headless.h"

namespace quorvel {
EventLineWriter::EventLineWriter(int fd, std::function<void()> on_closed)
    : fd_(fd), on_closed_(std::move(on_closed)), thread_([this] { run(); }) {}

EventLineWriter::~EventLineWriter() {
  finish(std::chrono::milliseconds(0));
}

bool EventLineWriter::deliver(std::string_view name, const nlohmann::json& payload) {
  std::string line;
  try {
    line = event_line(name, payload) + "\n";
  } catch (...) {
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    if (closed_ || finishing_) return false;
    if (name == EventSink::kLevel) {
      // Only a level line at the end of the queue is replaced: one behind
      // another event would otherwise jump ahead of it.
      if (waiting_level_ && *waiting_level_ + 1 == lines_.size()) {
        lines_[*waiting_level_] = std::move(line);
        ++coalesced_;
        return true;
      }
      waiting_level_ = lines_.size();
    }
    lines_.push_back(std::move(line));
  }
  wake_.notify_one();
  return true;
}

void EventLineWriter::finish(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mutex_);
    if (!finishing_) {
      finishing_ = true;
      deadline_ = std::chrono::steady_clock::now() + grace;
    }
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

std::size_t EventLineWriter::coalesced() const {
  std::lock_guard lock(mutex_);
  return coalesced_;
}

void EventLineWriter::run() {
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return !lines_.empty() || finishing_; });
      if (lines_.empty()) return;  // finishing, and everything written
      line = std::move(lines_.front());
      lines_.pop_front();
      if (waiting_level_) {
        // The level line now being written can no longer be replaced.
        waiting_level_ = *waiting_level_ == 0 ? std::nullopt : std::optional(*waiting_level_ - 1);
      }
    }
    if (write_line(line)) continue;
    bool closed_now = false;
    {
      std::lock_guard lock(mutex_);
      lines_.clear();
      waiting_level_.reset();
      if (!finishing_) {
        closed_ = true;
        closed_now = true;
      }
    }
    if (closed_now && on_closed_) on_closed_();
    if (!closed_now) return;  // the finish deadline passed
  }
}

}  // namespace quorvel
