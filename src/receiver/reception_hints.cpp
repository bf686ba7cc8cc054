/*
 * Judges from the packets that arrive, or from their absence, why a run may be playing nothing,
 * and emits a matching hint for the screen. The inspect methods give each packet a verdict through
 * note(), which counts it. tick() turns about a second of counts, or three seconds of silence,
 * into the wanted hint and sends it when it differs from the one shown; finish() withdraws what is
 * still shown. Nothing here locks, so callers must take turns, and set_source() has to precede the
 * inspection it applies to.
 */
#include "receiver/reception_hints.h"

#include <opus/opus.h>

#include <array>
#include <cmath>
#include <utility>

namespace quorvel {
namespace {

constexpr auto kSilence = std::chrono::seconds(3);
// Both the stretch over which verdicts are counted and the least time between two hints sent by
// tick().
constexpr auto kSecond = std::chrono::seconds(1);
// The first four bytes are read as the frame's number; the payload begins after all eight.
constexpr std::size_t kFrameHeaderBytes = 8;
// A phone numbers its frames one after another; losses, reordering and a
// late frame move the number by a few. A sealed packet's first bytes are
// its nonce, random (or a counter's constant high part), and land this
// close to the last one about once in 2^25 packets.
constexpr std::uint32_t kNumberReach = 64;
// Compressed or sealed bytes read as 16-bit samples are white noise near
// full scale: an RMS of about 0.58 and no correlation between neighbours,
// which no microphone's signal has. Below 16 samples nothing is judged.
constexpr std::size_t kMinJudgedSamples = 16;
// Both limits must be met before a payload counts as noise, so loud but smooth audio and quiet
// hiss still pass as PCM.
constexpr double kNoiseRms = 0.25;
constexpr double kNoiseCorrelation = 0.5;
// Audio itself (a microphone's signal, or silence) is smooth from sample to
// sample; a payload that reads so is PCM, whatever libopus makes of it.
constexpr std::size_t kMinSmoothSamples = 32;
constexpr double kSmoothCorrelation = 0.8;

struct SampleShape {
  std::size_t samples = 0;
  double rms = 0;          // of full scale
  double correlation = 0;  // of each sample with the one before
  bool silent = false;
};

// Reads little-endian 16-bit samples, leaving out an odd last byte. Correlation is the sum of
// neighbour products over the energy: two samples of 16384 are 0.5 each, giving energy 0.5, RMS
// 0.5 and correlation 0.25 / 0.5 = 0.5.
SampleShape read_as_pcm(std::span<const std::uint8_t> payload) {
  SampleShape shape;
  shape.samples = payload.size() / 2;
  double energy = 0;
  double lagged = 0;
  double previous = 0;
  for (std::size_t i = 0; i < shape.samples; ++i) {
    const auto value = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(payload[2 * i] | (payload[2 * i + 1] << 8)));
    const double x = value / 32768.0;
    energy += x * x;
    if (i > 0) lagged += x * previous;
    previous = x;
  }
  // Only zero samples add no energy, so the exact comparison holds. Silence leaves the correlation
  // at 0, like noise, and therefore needs its own flag.
  shape.silent = energy == 0;
  if (shape.samples > 0) shape.rms = std::sqrt(energy / static_cast<double>(shape.samples));
  if (energy > 0) shape.correlation = lagged / energy;
  return shape;
}

// Three addresses give "A, B or C", two "A or B", and an empty list an empty string.
std::string joined(const std::vector<std::string>& addresses) {
  std::string out;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) out += i + 1 == addresses.size() ? " or " : ", ";
    out += addresses[i];
  }
  return out;
}

nlohmann::json hint(std::string_view code, std::string text) {
  return {{"code", code}, {"text", std::move(text)}};
}

const nlohmann::json& clear_hint() {
  static const nlohmann::json clear = hint("clear", "");
  return clear;
}

// Reading a key of a const object requires that it exists; hint() puts "code" into every hint made
// here.
bool is_waiting(const nlohmann::json& hint) {
  return hint.is_object() &&
         (hint["code"] == "waiting" || hint["code"] == "usb-waiting" || hint["code"] == "firewall");
}

}  // namespace

std::string waiting_hint_text(const std::vector<std::string>& addresses, std::uint16_t port) {
  return "Waiting for the phone — send to " + joined(addresses) + " port " + std::to_string(port);
}

std::string usb_waiting_hint_text() {
  return "Waiting for the phone on the USB cable — start streaming in the phone app";
}

std::string firewall_hint_text(std::uint16_t port) {
  return "Windows Firewall blocks port " + std::to_string(port) +
         " — allow quorvel on private networks";
}

std::string wrong_key_hint_text(const std::string& source) {
  return "Packets from " + source +
         " are arriving but none opens with this run's key — scan the current QR code again";
}

std::string unsealed_hint_text(const std::string& source) {
  return "Packets from " + source +
         " are arriving unsealed but this run requires pairing — scan the QR code with the "
         "phone, or switch off \"Require pairing\"";
}

std::string sealed_hint_text(const std::string& source) {
  return "Packets from " + source +
         " are arriving sealed but this run does not require pairing — switch on \"Require "
         "pairing\" and scan its QR code, or turn pairing off on the phone";
}

std::string format_hint_text(const std::string& source, bool pcm) {
  return "Packets from " + source + " are arriving but not decodable as " +
         (pcm ? "raw PCM" : "Opus") + " — switch \"Raw PCM\" " + (pcm ? "off" : "on") +
         " to match the phone";
}

bool looks_like_opus(std::span<const std::uint8_t> payload) {
  if (payload.empty()) return false;
  const auto* data = payload.data();
  const auto length = static_cast<opus_int32>(payload.size());
  unsigned char toc = 0;
  std::array<const unsigned char*, 48> frames{};
  std::array<opus_int16, 48> sizes{};
  // Parsing checks only the packet's framing and decodes no audio; 48 is the most frames one Opus
  // packet can hold.
  if (opus_packet_parse(data, length, &toc, frames.data(), sizes.data(), nullptr) < 0) {
    return false;
  }
  const int samples = opus_packet_get_nb_samples(data, length, 48000);
  // 5760 samples are 120 ms at 48 kHz, the longest duration an Opus packet may have.
  if (samples <= 0 || samples > 5760) return false;
  const SampleShape shape = read_as_pcm(payload);
  // Raw PCM can parse as Opus by chance, so silent or smooth payloads are turned down. Under 32
  // samples (64 bytes) smoothness is not judged and the parse decides alone.
  return shape.samples < kMinSmoothSamples ||
         !(shape.silent || shape.correlation > kSmoothCorrelation);
}

bool looks_like_pcm(std::span<const std::uint8_t> payload) {
  if (payload.size() % 2 != 0) return false;
  const SampleShape shape = read_as_pcm(payload);
  if (shape.samples < kMinJudgedSamples) return true;
  return !(shape.rms > kNoiseRms && std::abs(shape.correlation) < kNoiseCorrelation);
}

// Later initialisers read setup_, clock_ and second_, so the class must declare those members
// first. Silence is counted from construction, which lets a run that gets no packet show its
// waiting hint after three seconds.
ReceptionHints::ReceptionHints(EventSink events, HintSetup setup, MonotonicClock clock)
    : events_(std::move(events)),
      setup_(std::move(setup)),
      clock_(clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); }),
      source_(setup_.usb ? kUsbSource : ""),
      second_(clock_()),
      last_packet_(second_),
      shown_(clear_hint()),
      wanted_(clear_hint()) {}

void ReceptionHints::set_source(const std::string& source) {
  source_ = source;  // into the capacity it has: once per packet
  source_pcm_.reset();
}

// The format given here overrides the run's own in inspect() until the next set_source().
void ReceptionHints::set_source(const std::string& source, bool pcm) {
  source_ = source;
  source_pcm_ = pcm;
}

// Tells whether this source's frame number moved by 1 to 64 either way; nothing for a short frame
// or a source's first one.
std::optional<bool> ReceptionHints::sequenced(std::span<const std::uint8_t> frame) {
  if (frame.size() < 4) return std::nullopt;
  const std::uint32_t number = (std::uint32_t{frame[0]} << 24) | (std::uint32_t{frame[1]} << 16) |
                               (std::uint32_t{frame[2]} << 8) | std::uint32_t{frame[3]};
  // A handful of senders at most; forged addresses must not grow it.
  if (last_number_.size() > 16 && !last_number_.contains(source_)) last_number_.clear();
  const auto [entry, first] = last_number_.try_emplace(source_, number);
  if (first) return std::nullopt;
  // Unsigned subtraction survives the wrap: 0xFFFFFFFF followed by 1 is a step of 2, and 5
  // followed by 3 is 2^32 - 2, within reach backwards. A step of 0 does not count as numbering,
  // since a nonce's constant high part gives it too.
  const std::uint32_t step = number - entry->second;
  entry->second = number;
  return step != 0 && (step <= kNumberReach || step >= 0u - kNumberReach);
}

void ReceptionHints::inspect_sealed(std::span<const std::uint8_t> packet) {
  const std::optional<bool> plain = sequenced(packet);
  if (!plain) return note(PacketVerdict::kUnknown);
  note(*plain && packet.size() > kFrameHeaderBytes ? PacketVerdict::kUnsealed
                                                   : PacketVerdict::kWrongKey);
}

void ReceptionHints::inspect_frame(std::span<const std::uint8_t> frame) {
  // An unsealed run's packet may be a sealed one, whose nonce does not count up.
  inspect(frame, !setup_.secure);
}

void ReceptionHints::inspect_opened(std::span<const std::uint8_t> frame) {
  // An opened frame is the phone's own.
  inspect(frame, false);
}

// sequenced() runs only where the packet may be sealed, because it also stores the number for the
// next comparison.
void ReceptionHints::inspect(std::span<const std::uint8_t> frame, bool may_be_sealed) {
  if (frame.size() <= kFrameHeaderBytes) return note(PacketVerdict::kUnknown);
  if (may_be_sealed) {
    const std::optional<bool> plain = sequenced(frame);
    if (!plain) return note(PacketVerdict::kUnknown);
    if (!*plain) return note(PacketVerdict::kSealed);
  }
  const auto payload = frame.subspan(kFrameHeaderBytes);
  const bool pcm = source_pcm_.value_or(setup_.pcm);
  const bool fits = pcm ? looks_like_pcm(payload) : looks_like_opus(payload);
  note(fits ? PacketVerdict::kPlayable : PacketVerdict::kFormat);
}

void ReceptionHints::note(PacketVerdict verdict) {
  last_verdict_ = verdict;
  last_packet_ = clock_();
  ++counts_[verdict];
  // Kept per verdict, so a hint names the latest sender with that problem even if another phone
  // sent since.
  sources_[verdict] = source_;
}

nlohmann::json ReceptionHints::situation() {
  std::uint64_t judged = 0;
  PacketVerdict worst = PacketVerdict::kUnknown;
  std::uint64_t most = 0;
  for (const auto& [verdict, count] : counts_) {
    // Unknown packets say nothing either way and must not dilute the majority below.
    if (verdict == PacketVerdict::kUnknown) continue;
    judged += count;
    if (verdict != PacketVerdict::kPlayable && count > most) {
      most = count;
      worst = verdict;
    }
  }
  // With nothing judged the previous hint stands, so a lone first packet does not clear a waiting
  // hint.
  if (judged == 0) return wanted_;
  // Half playable is enough: 10 of 20 clears the hint, while 9 of 20 reports the most frequent
  // problem.
  if (2 * counts_[PacketVerdict::kPlayable] >= judged) return clear_hint();
  const std::string& source = sources_[worst];
  nlohmann::json out;
  switch (worst) {
    case PacketVerdict::kWrongKey:
      out = hint("wrong-key", wrong_key_hint_text(source));
      break;
    case PacketVerdict::kUnsealed:
      out = hint("unsealed", unsealed_hint_text(source));
      break;
    case PacketVerdict::kSealed:
      out = hint("sealed", sealed_hint_text(source));
      break;
    default:
      out = hint("format", format_hint_text(source, setup_.pcm));
      out["format"] = setup_.pcm ? "raw PCM" : "Opus";
      break;
  }
  out["source"] = source;
  return out;
}

nlohmann::json ReceptionHints::waiting() {
  if (setup_.usb) return hint("usb-waiting", usb_waiting_hint_text());
  std::vector<std::string> addresses =
      setup_.addresses ? setup_.addresses() : std::vector<std::string>{};
  // The firewall is asked once per run and its answer kept, while the addresses are read on every
  // call.
  if (!firewall_asked_ && setup_.firewall_blocks) firewall_ = setup_.firewall_blocks(setup_.port);
  firewall_asked_ = true;
  nlohmann::json out = firewall_.value_or(false)
                           ? hint("firewall", firewall_hint_text(setup_.port))
                           : hint("waiting", waiting_hint_text(addresses, setup_.port));
  out["addresses"] = std::move(addresses);
  out["port"] = setup_.port;
  return out;
}

// Has to be called regularly, also while no packets arrive, since hints go out only from here and
// finish().
void ReceptionHints::tick() {
  const auto now = clock_();
  const bool new_second = now - second_ >= kSecond;
  const bool silent = now - last_packet_ >= kSilence;
  if (silent) {
    // The addresses are read again each second: an adapter that comes or
    // goes changes the text.
    if (new_second || !is_waiting(wanted_)) wanted_ = waiting();
  } else if (new_second) {
    // Must come before the counts are cleared below, as it judges the second just ended.
    wanted_ = situation();
  }
  if (new_second) {
    second_ = now;
    counts_.clear();
  }
  // A change within a second of the last send waits in wanted_ for a later tick; if it reverts by
  // then, nothing is sent.
  if (wanted_ != shown_ && (!sent_at_ || now - *sent_at_ >= kSecond)) send(wanted_, now);
}

// Skips the one-second limit, because no later tick would deliver a postponed clear.
void ReceptionHints::finish() {
  if (shown_ != clear_hint()) send(clear_hint(), clock_());
}

void ReceptionHints::send(const nlohmann::json& hint, Clock::time_point now) {
  events_.emit(EventSink::kHint, hint);  // a failed send changes nothing here
  shown_ = hint;
  sent_at_ = now;
}

}  // namespace quorvel
