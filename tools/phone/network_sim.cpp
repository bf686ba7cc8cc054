/*
 * Turns each submitted packet into zero, one or two entries in a queue ordered by due time, which
 * the caller drains with next_due() and then pop(). Random choices draw on one generator seeded
 * from the profile, so the same submissions under the same profile meet the same fate within one
 * build. flush() belongs after the last submit(), since a packet still held for reordering is not
 * in the queue until then.
 */
#include "network_sim.h"

namespace quorvel::phone {

NetworkSimulator::NetworkSimulator(const NetworkProfile& profile)
    : profile_(profile), random_(profile.seed) {}

bool NetworkSimulator::chance(double pct) {
  // The two ends return without a draw, so a stage that is switched off does not shift the random
  // sequence the others see.
  if (pct <= 0) return false;
  if (pct >= 100) return true;
  return std::uniform_real_distribution<double>(0, 100)(random_) < pct;
}

Clock::duration NetworkSimulator::jitter() {
  if (profile_.jitter_ms <= 0) return Clock::duration::zero();
  const double ms = std::uniform_real_distribution<double>(0, profile_.jitter_ms)(random_);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

Clock::time_point NetworkSimulator::schedule(std::vector<std::uint8_t> packet,
                                             Clock::time_point due) {
  queue_.push(Scheduled{due, next_order_++, std::move(packet)});
  return due;
}

void NetworkSimulator::submit(std::vector<std::uint8_t> packet, Clock::time_point made) {
  ++counters_.frames;
  if (profile_.drop_every != 0 && counters_.frames % profile_.drop_every == 0) {
    ++counters_.dropped;
    return;
  }
  if (chance(profile_.loss_pct)) {
    ++counters_.dropped;
    return;
  }
  if (chance(profile_.duplicate_pct)) {
    ++counters_.duplicated;
    // The copy passes the reorder stage as a packet of its own, with its own count and jitter.
    reorder_stage(packet, made);
  }
  reorder_stage(std::move(packet), made);
}

void NetworkSimulator::reorder_stage(std::vector<std::uint8_t> packet, Clock::time_point made) {
  ++packets_seen_;
  if (held_) {
    // The held packet goes out right behind this one, whatever its jitter.
    const Clock::time_point due = schedule(std::move(packet), made + jitter());
    schedule(std::move(*held_), due);
    held_.reset();
    ++counters_.reordered;
    return;
  }
  // Packets that release a held one are counted too: with reorder_every = 2, packet 2 is held, 3
  // releases it and 4 is held.
  const bool every = profile_.reorder_every != 0 && packets_seen_ % profile_.reorder_every == 0;
  if (every || chance(profile_.reorder_pct)) {
    held_ = std::move(packet);
    return;
  }
  schedule(std::move(packet), made + jitter());
}

void NetworkSimulator::flush(Clock::time_point now) {
  if (held_) {
    schedule(std::move(*held_), now);
    held_.reset();
  }
}

std::optional<Clock::time_point> NetworkSimulator::next_due() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.top().due;
}

std::vector<std::uint8_t> NetworkSimulator::pop() {
  // priority_queue::top is const; the element is moved out just before pop
  // removes it, which leaves the heap order untouched.
  std::vector<std::uint8_t> bytes = std::move(const_cast<Scheduled&>(queue_.top()).bytes);
  queue_.pop();
  return bytes;
}

}  // namespace quorvel::phone
