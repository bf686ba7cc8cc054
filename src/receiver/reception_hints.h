// What a listening run tells the user when no sound arrives: why, and what
// to try ("receiver-hint").
//
// Every packet of the run gets a verdict on its way to decoding
// (inspect_sealed, inspect_frame, below); a verdict changes nothing of how
// the packet is handled (a bad one is still dropped alone and never ends a
// run), it is only counted. Once a second the counts of the last second
// become the run's situation: audio plays (at least half the judged
// packets are playable), or the most frequent kind of bad packet names the
// trouble. No packet for 3 s is "waiting" (the phone sends nowhere we
// listen, or a firewall drops it on the way).
//
// The hint is sent when the situation changes, never more than once a
// second; a change within the second goes out when the second is over, if
// it still holds. A run starts with nothing shown, so the first "clear" is
// the one that follows a hint; finish() clears a hint still shown when the
// run ends.
//
// Payload: {"code", "text"} and the fields the text names:
//   "waiting"   addresses (every address a phone could reach, the pairing
//               link's first), port
//   "firewall"  port, addresses (Windows: the firewall blocks the port)
//   "usb-waiting"
//   "wrong-key", "unsealed", "sealed"   source (the sender's address)
//   "format"    source, format ("Opus" or "raw PCM": the run's)
//   "clear"     text ""
//
// Threads: one run's worker makes, feeds and ticks it; nothing is shared.
// The clock is injected for the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/event_sink.h"
#include "receiver/frame_decoder.h"

namespace quorvel {

enum class PacketVerdict {
  kPlayable,  // opened (when sealed) and decodable as the run's format
  kWrongKey,  // sealed, but not with this run's key
  kUnsealed,  // a plain frame in a run that requires pairing
  kSealed,    // a sealed packet in a run that does not
  kFormat,    // a frame, but not of the run's format
  kUnknown,   // too short, or the first of its sender (nothing to compare)
};

struct HintSetup {
  bool usb = false;
  bool secure = false;
  bool pcm = false;
  std::uint16_t port = 0;
  // Every address of the host a phone could reach, the pairing link's first.
  std::function<std::vector<std::string>()> addresses;
  // True when a firewall is seen to block inbound UDP on the port for us;
  // nothing when that cannot be read (every system but Windows). May be
  // unset.
  std::function<std::optional<bool>(std::uint16_t port)> firewall_blocks;
};

// The hint texts, for the names the payload carries.
std::string waiting_hint_text(const std::vector<std::string>& addresses, std::uint16_t port);
std::string usb_waiting_hint_text();
std::string firewall_hint_text(std::uint16_t port);
std::string wrong_key_hint_text(const std::string& source);
std::string unsealed_hint_text(const std::string& source);
std::string sealed_hint_text(const std::string& source);
std::string format_hint_text(const std::string& source, bool pcm);

// The source of every USB packet, as hint texts name it.
inline constexpr const char* kUsbSource = "the USB cable";

class ReceptionHints {
 public:
  ReceptionHints(EventSink events, HintSetup setup, MonotonicClock clock = nullptr);

  // The sender of the packets noted next (a datagram's address, kUsbSource);
  // their format is the run's.
  void set_source(const std::string& source);
  // The same for a sender whose frames are in a format of its own (a
  // browser page's: PCM or Opus, whatever the run's).
  void set_source(const std::string& source, bool pcm);

  // A sealed run's packet that did not open.
  void inspect_sealed(std::span<const std::uint8_t> packet);
  // A packet on its way to decoding as it came, unopened: in a run without
  // pairing it may still be a sealed one.
  void inspect_frame(std::span<const std::uint8_t> frame);
  // An opened plaintext on its way to decoding.
  void inspect_opened(std::span<const std::uint8_t> frame);

  // Looks at the time: decides and sends when a second has passed or the
  // phone has been silent 3 s. Called after every poll of the transport.
  void tick();

  // The run is over: a hint still shown is cleared.
  void finish();

  // The verdict last counted (for the tests).
  PacketVerdict last_verdict() const { return last_verdict_; }

 private:
  using Clock = std::chrono::steady_clock;
  void inspect(std::span<const std::uint8_t> frame, bool may_be_sealed);
  void note(PacketVerdict verdict);
  // Whether the frame's number follows the last one of the same sender.
  std::optional<bool> sequenced(std::span<const std::uint8_t> frame);
  nlohmann::json situation();
  nlohmann::json waiting();
  void send(const nlohmann::json& hint, Clock::time_point now);

  EventSink events_;
  HintSetup setup_;
  MonotonicClock clock_;
  std::string source_;
  std::optional<bool> source_pcm_;                    // the source's own format, when not the run's
  std::map<std::string, std::uint32_t> last_number_;  // per sender
  std::map<PacketVerdict, std::uint64_t> counts_;     // in the current second
  std::map<PacketVerdict, std::string> sources_;      // the last sender of each
  PacketVerdict last_verdict_ = PacketVerdict::kUnknown;
  Clock::time_point second_;       // the current second began
  Clock::time_point last_packet_;  // or the start
  std::optional<Clock::time_point> sent_at_;
  nlohmann::json shown_;          // the last hint sent; null: none, or "clear"
  nlohmann::json wanted_;         // what the last decision asked for
  std::optional<bool> firewall_;  // asked once, at the first wait
  bool firewall_asked_ = false;
};

// Whether an Opus payload parses as one, and is not plainly PCM audio.
bool looks_like_opus(std::span<const std::uint8_t> payload);
// Whether a payload can be 16-bit PCM audio: an even length, and not the
// loud white noise that compressed or sealed bytes read as.
bool looks_like_pcm(std::span<const std::uint8_t> payload);

}  // namespace quorvel
