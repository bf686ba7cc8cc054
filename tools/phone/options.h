// The command line of quorvel-phone: what to send, how, where, and what the
// simulated network does to it on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace quorvel::phone {

inline constexpr std::uint16_t kDefaultPort = 47801;
inline constexpr std::uint32_t kOpusRate = 48000;

struct PhoneOptions {
  // Where to: UDP datagrams (WiFi) or one TCP stream (USB, as adb reverse
  // delivers it to the desktop's loopback).
  std::optional<std::string> host;    // absent: the link's h, else 127.0.0.1
  std::optional<std::uint16_t> port;  // absent: the link's p, else 47801
  bool usb = false;
  double connect_timeout_s = 10;  // USB: how long to keep trying to connect

  // Codec and framing.
  bool pcm = false;
  std::uint32_t rate = kOpusRate;  // PCM sample rate; Opus is always 48 kHz
  bool rate_given = false;         // --rate was on the command line
  double frame_ms = 20;            // audio per frame
  std::uint32_t bitrate = 64000;   // Opus bits per second
  std::uint32_t start_seq = 0;     // sequence number of the first frame

  // What to send: a tone, or the first channel of a WAV file.
  double tone_hz = 440;
  double level = 0.5;                // tone amplitude, 1.0 = full scale
  std::optional<double> duration_s;  // absent: 5 s of tone, or the whole WAV; 0: until Ctrl-C
  std::optional<std::string> wav_path;

  // The simulated network, applied in this order to every frame.
  std::uint64_t drop_every = 0;     // drop frames N, 2N, 3N, ... (counting from 1)
  double loss_pct = 0;              // drop this share of frames at random
  double duplicate_pct = 0;         // send this share of packets twice
  double reorder_pct = 0;           // hold this share back behind its successor
  std::uint64_t reorder_every = 0;  // hold every Nth packet back behind its successor
  double jitter_ms = 0;             // delay each packet by a random 0..N ms
  double clock_ppm = 0;             // the sender's clock runs this many ppm fast (+) or slow (-)
  std::uint64_t seed = 1;           // for every random choice above

  // Sealing: a pairing link, or a key the host cannot know.
  std::optional<std::string> link;
  bool wrong_key = false;

  // USB stream shaping and faults.
  std::size_t split = 0;  // at most N bytes per write; 0: whole records
  std::size_t pack = 1;   // records per write
  bool close_mid_frame = false;
  std::optional<std::uint32_t> bad_length;
  std::uint64_t fault_at = 50;  // the record (counting from 1) that the faults strike

  // Clicks instead of the sound, recorded back from a PulseAudio source to
  // time them (latency_probe.h).
  bool measure_latency = false;
  std::optional<std::string> record_source;  // absent: the default output's monitor

  bool quiet = false;  // no start line
};

// What the command line asks for.
struct Command {
  bool help = false;  // --help: print help_text() and succeed
  PhoneOptions options;
};

// Parses and checks the whole command line (without argv[0]). Every error
// text names the option at fault and reads as a sentence for the user.
Result<Command> parse_command_line(const std::vector<std::string>& args);

// Checks that a frame holds a whole number of samples and that a PCM
// packet fits the host's 4096 bytes; parse_command_line does this too, but
// the rate of a WAV file sent as PCM is known only later.
Status check_frame(const PhoneOptions& options);

// The --help text.
std::string help_text();

// Samples per frame at the codec's rate.
std::size_t frame_samples(const PhoneOptions& options);

// The codec's sample rate: 48000 for Opus, --rate for PCM.
std::uint32_t codec_rate(const PhoneOptions& options);

}  // namespace quorvel::phone
