/*
 * Turns a page's opening, packets and closing into queued items and works them off in order on one
 * thread. The queue, its packet count and the stop flag are shared under queue_mutex_, while the
 * decoder and the page's source are touched by the feed thread alone. No item is handled while
 * queue_mutex_ is held, so slow decoding does not block the callers.
 */
#include "receiver/browser_feed.h"

#include "platform/os/thread_name.h"
#include "receiver/dispatch.h"

namespace quorvel {

BrowserFeed::BrowserFeed(std::mutex& lock, const PacketCipher& cipher, ReceptionHints& hints,
                         DecoderFactory decoders)
    : lock_(lock),
      cipher_(cipher),
      hints_(hints),
      decoders_(std::move(decoders)),
      scratch_(kScratchSamples, 0.0f) {
  thread_ = std::thread([this] { feed(); });
}

BrowserFeed::~BrowserFeed() {
  {
    std::lock_guard hold(queue_mutex_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void BrowserFeed::opened(BrowserFormat format, const std::string& source) {
  push(Item{Item::Kind::kOpened, format == BrowserFormat::kPcm, source, {}});
}

void BrowserFeed::received(std::span<const std::uint8_t> packet) {
  push(Item{Item::Kind::kPacket, false, {}, {packet.begin(), packet.end()}});
}

void BrowserFeed::closed() {
  push(Item{Item::Kind::kClosed, false, {}, {}});
}

void BrowserFeed::push(Item item) {
  {
    std::lock_guard hold(queue_mutex_);
    if (item.kind == Item::Kind::kPacket) {
      // Only packets count towards the limit: an opening or closing is queued even when 50 packets
      // wait, so the decoder still changes with the page.
      if (packets_queued_ >= kMaxQueued) return;
      ++packets_queued_;
    }
    queue_.push_back(std::move(item));
  }
  queued_.notify_one();
}

void BrowserFeed::feed() {
  name_this_thread("quorvel-browser");
  for (;;) {
    Item item;
    {
      std::unique_lock hold(queue_mutex_);
      queued_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
      // Empty here means stopping, since the wait ends only for an item or a stop; items still
      // queued are handled first.
      if (queue_.empty()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
      if (item.kind == Item::Kind::kPacket) --packets_queued_;
    }
    handle(item);
  }
  decoder_.reset();
}

void BrowserFeed::handle(Item& item) {
  switch (item.kind) {
    case Item::Kind::kOpened: {
      // A decoder that cannot be made (out of memory, say) leaves the page
      // unheard, as a phone whose packets do not decode; the run goes on.
      auto made = decoders_(item.pcm);
      decoder_ = made ? std::move(*made) : nullptr;
      source_ = std::move(item.source);
      pcm_ = item.pcm;
      break;
    }
    case Item::Kind::kPacket: {
      if (!decoder_) break;
      // One hold covers both calls, so no other holder of the lock can change the hints between
      // naming the source and dispatching its packet.
      std::lock_guard hold(lock_);
      hints_.set_source(source_, pcm_);
      dispatch_packet(&cipher_, item.packet, *decoder_, scratch_, &hints_);
      break;
    }
    case Item::Kind::kClosed:
      decoder_.reset();
      break;
  }
}

}  // namespace quorvel
