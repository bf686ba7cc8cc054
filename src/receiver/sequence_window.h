// Which frame numbers a run has already taken: drops replays, network
// duplicates and frames too late to play, and re-anchors when a phone
// restarts its numbering.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvel {

// A sliding window over the 32-bit frame numbers, as SRTP and DTLS keep one:
// the newest number taken and a bitmap of the kWindow numbers below it.
//
// accept() decides for one frame (its number, arrival time):
// - newer than the newest (forward distance under 2^31, so 4294967295 -> 0 is
//   a step of 1): taken; the step to it is returned;
// - within the window and not yet taken: taken, a step of 0 (it moves
//   nothing: a late frame must not make the next one look like a gap);
// - taken before (a duplicate or a replay), or older than the window:
//   dropped, unless the stream has been silent for kRestartSilence (a phone
//   that restarted its numbering): then the window starts afresh at it, with
//   a step of 1. Until the new numbers
//   pass the old stream's newest, a leap of more than kWindow onto an old
//   number is dropped as a replay of the old stream.
// A leap beyond the window (forward, or such a restart) is taken only when
// the frame after it follows (number + 1); the leap's first frame is dropped.
// mark_played() records numbers that were filled in some other way (loss
// concealment) so that a late original is not played as well.
//
// Single-threaded (the run's worker). Allocates nothing.
class SequenceWindow {
 public:
  static constexpr std::uint32_t kWindow = 64;
  static constexpr std::chrono::milliseconds kRestartSilence{1000};

  using TimePoint = std::chrono::steady_clock::time_point;

  // The step from the newest number so far (1 for the first frame of a run),
  // or nothing when the frame is to be dropped.
  std::optional<std::uint32_t> accept(std::uint32_t seq, TimePoint now);

  // Marks `seq` as taken if it lies within the window.
  void mark_played(std::uint32_t seq);

  // How often the window started afresh after a silence: each time, the
  // numbers that follow are a new stream's.
  std::uint64_t restarts() const { return restarts_; }

 private:
  void restart(std::uint32_t seq, TimePoint now);
  // True when `seq` follows the frame that last leapt; else remembers `seq`.
  bool confirms_leap(std::uint32_t seq);

  std::optional<std::uint32_t> newest_;
  // The newest number of the stream before the last restart, while the new
  // numbering is still below it.
  std::optional<std::uint32_t> retired_newest_;
  // The number of the last frame that leapt beyond the window, unconfirmed.
  std::optional<std::uint32_t> probation_;
  // Bit i: newest - i has been taken (bit 0 is the newest itself).
  std::uint64_t seen_ = 0;
  TimePoint last_taken_{};
  std::uint64_t restarts_ = 0;
};

}  // namespace quorvel
