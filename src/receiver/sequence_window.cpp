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
//
// Any leap beyond the window (forward, or back after a silence) is taken
// only once the next frame follows it (number + 1): a phone that really
// restarts or comes back after a long loss sends on in order and loses one
// frame, while stray datagrams with random numbers (an unsealed run takes
// whatever arrives) never move the window and shut the phone out.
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
    const bool leap = ahead > kWindow;
    if (leap && !confirms_leap(seq)) return std::nullopt;
    seen_ = ahead >= kWindow ? 0 : seen_ << ahead;
    seen_ |= leap ? 3 : 1;  // a leap's first frame was dropped: it stays so
    probation_.reset();
    newest_ = seq;
    last_taken_ = now;
    return ahead;
  }
  const std::uint32_t behind = *newest_ - seq;
  const bool silent = now - last_taken_ >= kRestartSilence;
  if (behind < kWindow) {
    const std::uint64_t bit = std::uint64_t{1} << behind;
    if ((seen_ & bit) == 0) {
      seen_ |= bit;
      last_taken_ = now;
      return 0;
    }
    // Taken before; after a silence it is a stream started anew whose
    // numbers the old one had not yet left behind.
    if (!silent) return std::nullopt;
  } else if (!silent) {
    return std::nullopt;
  }
  if (!confirms_leap(seq)) return std::nullopt;
  retired_newest_ = newest_;
  restart(seq, now);
  seen_ |= 2;
  ++restarts_;
  return 1;
}

bool SequenceWindow::confirms_leap(std::uint32_t seq) {
  if (probation_ && seq == *probation_ + 1) return true;
  probation_ = seq;
  return false;
}

void SequenceWindow::mark_played(std::uint32_t seq) {
  if (!newest_) return;
  const std::uint32_t behind = *newest_ - seq;
  if (behind < kWindow) seen_ |= std::uint64_t{1} << behind;
}

void SequenceWindow::restart(std::uint32_t seq, TimePoint now) {
  probation_.reset();
  newest_ = seq;
  seen_ = 1;
  last_taken_ = now;
}

}  // namespace quorvel
