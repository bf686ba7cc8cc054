// Where a browser phone's packets meet the run: each one takes the road of
// a datagram (dispatch_packet: the page's cipher, a decoder, the run's
// hints) into the run's PlayoutBuffer.
//
// The page chooses its format (Opus where the browser can encode it, PCM
// otherwise), so each page gets a decoder of its own format, made when it
// begins to send; the run's own decoder stays the app's.
//
// Threads: the server's threads only queue what they hear; a thread of the
// feed's own ("quorvel-browser") decodes, because decoding wants a deeper
// stack than a web server's threads have. It decodes under the run's
// `lock`, which the worker holds for its datagrams and its hint ticks, so
// hints and buffer pushes take turns. A queue of more than a second of
// packets (the feed fell far behind) drops the newest, as a full socket
// buffer does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "receiver/browser_phone_server.h"
#include "receiver/frame_decoder.h"
#include "receiver/packet_cipher.h"
#include "receiver/reception_hints.h"

namespace quorvel {

// A decoder for the run's buffer: PCM (true) or Opus (false).
using DecoderFactory = std::function<Result<std::unique_ptr<FrameDecoder>>(bool pcm)>;

class BrowserFeed final : public BrowserSenders {
 public:
  // Starts the feed's thread (std::system_error when it cannot be made).
  BrowserFeed(std::mutex& lock, const PacketCipher& cipher, ReceptionHints& hints,
              DecoderFactory decoders);
  // Decodes what is queued, then ends the thread and the page's decoder.
  ~BrowserFeed() override;
  BrowserFeed(const BrowserFeed&) = delete;
  BrowserFeed& operator=(const BrowserFeed&) = delete;

  void opened(BrowserFormat format, const std::string& source) override;
  void received(std::span<const std::uint8_t> packet) override;
  void closed() override;

  static constexpr std::size_t kMaxQueued = 50;

 private:
  struct Item {
    enum class Kind { kOpened, kPacket, kClosed } kind = Kind::kPacket;
    bool pcm = false;
    std::string source;
    std::vector<std::uint8_t> packet;
  };
  void push(Item item);
  void feed();
  void handle(Item& item);

  std::mutex& lock_;
  const PacketCipher& cipher_;
  ReceptionHints& hints_;
  DecoderFactory decoders_;
  // The feed thread's alone.
  std::unique_ptr<FrameDecoder> decoder_;  // the sending page's; none between pages
  std::string source_;
  bool pcm_ = false;
  std::vector<float> scratch_;

  std::mutex queue_mutex_;
  std::condition_variable queued_;
  std::deque<Item> queue_;
  std::size_t packets_queued_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace quorvel
