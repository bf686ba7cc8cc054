// How many frames a browser page may send: real time and no faster. The
// page sends 20 ms frames, 50 a second; a phone's clock may run a little
// fast, and after a stall of the network TCP hands over what waited all at
// once, so the budget refills 10 % faster than real time and holds one
// second of frames. A sender beyond it loses its extra frames, as any bad
// datagram is lost, and nothing else: the playout buffer never sees more
// audio than real time brings.
#pragma once

#include <chrono>

namespace quorvel {

class FrameBudget {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr double kFramesPerSecond = 50.0 * 1.1;
  static constexpr double kBurstFrames = 50.0;

  explicit FrameBudget(Clock::time_point start);

  // Whether a frame that came at `now` may pass; it spends one if so.
  bool take(Clock::time_point now);

 private:
  double frames_ = kBurstFrames;
  Clock::time_point last_;
};

}  // namespace quorvel
