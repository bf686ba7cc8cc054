#include "receiver/sequence_window.h"

namespace quorvel {

// Why a restart is recognised only after a silence: nothing in a frame tells
// a phone that started again at a low number from someone replaying frames
// recorded earlier in the run (sealed frames open again with the same key).
// Accepting any backward jump would let a replay through at any moment;
// never accepting one would mute a phone that restarts its stream until its
// numbers pass the old ones (hours at 50 frames a second). A phone restarts
// after it stopped sending, so a jump back below the window is taken only
// when nothing has been taken for kRestartSilence: while the user's phone is
// talking no replay gets in, and a restarted phone loses nothing of its new
// stream. The price: in a pause of a second or more a recorded stretch can be
// replayed once, and then its numbers are the ones the window guards.
//
// After a restart the old stream's numbers lie ahead of the new ones: a
// replay of them would look like a leap forward and would then shut out the
// phone's own next frames. So until the new numbering passes the old
// stream's newest, a leap (more than a window ahead) onto an old number is
// dropped; the phone itself only ever steps a few numbers at a time.
std::optional<std::uint32_t> SequenceWindow::accept(std::uint32_t seq, TimePoint now) {
  if (!newest_) {
    restart(seq, now);
    return 1;
  }
  const std::uint32_t ahead = seq - *newest_;
  if (ahead != 0 && ahead < (1u << 31)) {
    if (retired_newest_) {
      const std::uint32_t short_of_retired = *retired_newest_ - seq;
      if (short_of_retired < (1u << 31)) {
        if (ahead > kWindow) return std::nullopt;  // a replay of the old stream
      } else {
        retired_newest_.reset();  // the new numbering has passed the old one
      }
    }
    seen_ = ahead >= kWindow ? 0 : seen_ << ahead;
    seen_ |= 1;
    newest_ = seq;
    last_taken_ = now;
    return ahead;
  }
  const std::uint32_t behind = *newest_ - seq;
  if (behind < kWindow) {
    const std::uint64_t bit = std::uint64_t{1} << behind;
    if ((seen_ & bit) != 0) return std::nullopt;
    seen_ |= bit;
    last_taken_ = now;
    return 0;
  }
  if (now - last_taken_ < kRestartSilence) return std::nullopt;
  retired_newest_ = newest_;
  restart(seq, now);
  return 1;
}

void SequenceWindow::mark_played(std::uint32_t seq) {
  if (!newest_) return;
  const std::uint32_t behind = *newest_ - seq;
  if (behind < kWindow) seen_ |= std::uint64_t{1} << behind;
}

void SequenceWindow::restart(std::uint32_t seq, TimePoint now) {
  newest_ = seq;
  seen_ = 1;
  last_taken_ = now;
}

}  // namespace quorvel
