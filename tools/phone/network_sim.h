// The simulated network between phone and host: it loses, duplicates,
// reorders and delays packets, and hands each one back at the moment it is
// due to be sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <queue>
#include <random>
#include <vector>

namespace quorvel::phone {

using Clock = std::chrono::steady_clock;

struct NetworkProfile {
  std::uint64_t drop_every = 0;     // drop frames N, 2N, ... (from 1); 0: never
  double loss_pct = 0;              // random loss
  double duplicate_pct = 0;         // packets sent twice
  double reorder_pct = 0;           // packets held back behind their successor
  std::uint64_t reorder_every = 0;  // every Nth packet held back; 0: never
  double jitter_ms = 0;             // random extra delay, 0..N ms, per packet
  std::uint64_t seed = 1;
};

struct NetworkCounters {
  std::uint64_t frames = 0;      // packets submitted
  std::uint64_t dropped = 0;     // of those, lost on the way
  std::uint64_t duplicated = 0;  // extra copies made
  std::uint64_t reordered = 0;   // packets that went out behind a later one
};

class NetworkSimulator {
 public:
  explicit NetworkSimulator(const NetworkProfile& profile);

  // Takes the packet made at `made`. The stages run in this order: drop
  // every Nth, random loss, duplication, reordering, jitter.
  void submit(std::vector<std::uint8_t> packet, Clock::time_point made);

  // The end of the stream: a packet still held back for reordering is due
  // at `now`, with nothing left to overtake it.
  void flush(Clock::time_point now);

  // When the earliest waiting packet is due; nothing when none waits.
  std::optional<Clock::time_point> next_due() const;

  // Takes the earliest waiting packet (ties in the order they were
  // scheduled). Only when next_due() has a value.
  std::vector<std::uint8_t> pop();

  const NetworkCounters& counters() const { return counters_; }

 private:
  struct Scheduled {
    Clock::time_point due;
    std::uint64_t order;
    std::vector<std::uint8_t> bytes;
  };
  struct Later {
    bool operator()(const Scheduled& a, const Scheduled& b) const {
      return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
  };

  bool chance(double pct);
  void reorder_stage(std::vector<std::uint8_t> packet, Clock::time_point made);
  Clock::time_point schedule(std::vector<std::uint8_t> packet, Clock::time_point due);
  Clock::duration jitter();

  NetworkProfile profile_;
  std::mt19937_64 random_;
  NetworkCounters counters_;
  std::uint64_t packets_seen_ = 0;  // packets that reached the reorder stage
  std::optional<std::vector<std::uint8_t>> held_;
  std::uint64_t next_order_ = 0;
  std::priority_queue<Scheduled, std::vector<Scheduled>, Later> queue_;
};

}  // namespace quorvel::phone
