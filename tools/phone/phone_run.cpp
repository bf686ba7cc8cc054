/*
 * Turns the phone's options into live objects and then drives them in real time from a single
 * loop. Setup builds the sound source, encoder, optional sealer and sender, in that order, and
 * hands them over together with the start line. Each frame is then read, encoded, numbered, sealed
 * if a key is present and submitted to the simulated network, which decides when its packets are
 * due; only packets popped from there reach the sender. The loop sleeps until the next frame or
 * the next due packet, whichever is earlier. Counts and outcomes gather in the caller's summary,
 * which is later formatted as the closing line.
 */
#include "phone_run.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "click_timing.h"
#include "frame.h"
#include "pace.h"
#include "packet_sender.h"
#include "pairing_link.h"
#include "payload_encoder.h"
#include "sealer.h"
#include "signal_source.h"

namespace quorvel::phone {
namespace {

constexpr double kDefaultToneSeconds = 5;
// Enough clicks for a median and a 95th percentile that mean something.
constexpr double kDefaultClickSeconds = 10;

// A fixed number of decimals, trailing zeros dropped unless `keep_zeros`.
std::string number(double value, int decimals = 2, bool keep_zeros = false) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(decimals);
  text << value;
  std::string s = text.str();
  // Only digits after a decimal point may be trimmed, so with no decimals 100 stays 100. With two
  // decimals, 0.5 goes from "0.50" to "0.5", and 20 goes from "20.00" through "20." to "20".
  if (!keep_zeros && s.find('.') != std::string::npos) {
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string network_text(const PhoneOptions& o) {
  std::vector<std::string> parts;
  if (o.drop_every) parts.push_back("drop every " + std::to_string(o.drop_every));
  if (o.loss_pct > 0) parts.push_back("loss " + number(o.loss_pct) + "%");
  if (o.duplicate_pct > 0) parts.push_back("duplicate " + number(o.duplicate_pct) + "%");
  if (o.reorder_pct > 0) parts.push_back("reorder " + number(o.reorder_pct) + "%");
  if (o.reorder_every) parts.push_back("reorder every " + std::to_string(o.reorder_every));
  if (o.jitter_ms > 0) parts.push_back("jitter " + number(o.jitter_ms) + " ms");
  if (o.clock_ppm != 0) parts.push_back("clock " + number(o.clock_ppm) + " ppm");
  std::string text;
  for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text;
}

// Everything a run owns once setup has succeeded. An empty sealer means that frames go out
// unsealed.
struct Setup {
  std::unique_ptr<SignalSource> source;
  std::unique_ptr<PayloadEncoder> encoder;
  std::optional<Sealer> sealer;
  std::unique_ptr<PacketSender> sender;
  std::string start_line;
};

// Takes the options by value because the rate may be replaced by a WAV file's; the caller's copy
// keeps the old one, so later code must ask the encoder for the frame size. The sender is made
// last, so a bad link, file or codec setting fails before any connection is tried.
Result<Setup> set_up(PhoneOptions o, const StopFlag& stop) {
  Setup setup;
  std::optional<PairingLink> link;
  if (o.link) {
    auto parsed = parse_pairing_link(*o.link);
    if (!parsed) return make_error("--link: " + parsed.error());
    link = std::move(*parsed);
  }
  // The random key wins over the link's key, but a link given as well is still parsed and can
  // still supply the port and, for UDP, the host.
  if (o.wrong_key) {
    auto sealer = Sealer::with_random_key();
    if (!sealer) return std::move(sealer).take_error();
    setup.sealer = std::move(*sealer);
  } else if (link) {
    setup.sealer.emplace(link->key);
  }

  std::optional<WavFile> wav;
  if (o.wav_path) {
    auto opened = WavFile::open(*o.wav_path);
    if (!opened) return std::move(opened).take_error();
    wav = std::move(*opened);
    // Raw PCM can go at the file's own rate: no resampling unless asked.
    if (o.pcm && !o.rate_given) {
      o.rate = wav->rate();
      if (wav->rate() < 8000 || wav->rate() > 192000) {
        return make_error(*o.wav_path + ": a rate of " + std::to_string(wav->rate()) +
                          " Hz is not usable; give --rate");
      }
      // The command line was checked against another rate; at the file's rate a frame may no
      // longer be a whole number of samples or fit in a packet.
      if (Status fits = check_frame(o); !fits) {
        return make_error(fits.error() + " (at the WAV file's rate)");
      }
    }
  }

  const std::uint32_t rate = codec_rate(o);
  const std::size_t samples = frame_samples(o);
  // A WAV file ends by itself; a tone lasts 5 s and clicks 10 s unless
  // told, and 0 means until Ctrl-C.
  std::optional<std::uint64_t> length;
  const double seconds = o.duration_s.value_or(wav                 ? 0
                                               : o.measure_latency ? kDefaultClickSeconds
                                                                   : kDefaultToneSeconds);
  // Counted in samples at the codec's rate: 5 s at 48000 Hz is 240000. Zero seconds leaves the
  // length absent, which means the whole file for a WAV and endless sound otherwise.
  if (seconds > 0) length = static_cast<std::uint64_t>(std::llround(seconds * rate));
  if (o.measure_latency) {
    const ClickPlan plan = plan_clicks(o.frame_ms);
    // Multiplying by the frame size puts each click on the first sample of a frame, so its due
    // time follows from the frame clock alone.
    setup.source = make_click_source(rate, plan.first_frame * samples, plan.every_frames * samples,
                                     o.level, length);
  } else if (wav) {
    auto source = make_wav_source(std::move(*wav), rate, length);
    if (!source) return std::move(source).take_error();
    setup.source = std::move(*source);
  } else {
    setup.source = make_tone_source(o.tone_hz, o.level, rate, length);
  }

  if (o.pcm) {
    setup.encoder = make_pcm_encoder(samples, rate);
  } else {
    // Sealing adds 28 bytes (nonce 12, tag 16), so the encoder's limit shrinks by that much to
    // keep the finished packet within the maximum.
    const std::size_t room =
        kMaxPacket - kFrameHeaderSize - (setup.sealer ? kNonceSize + kTagSize : 0);
    auto encoder = make_opus_encoder(samples, o.bitrate, room);
    if (!encoder) return std::move(encoder).take_error();
    setup.encoder = std::move(*encoder);
  }

  const std::uint16_t port = o.port ? *o.port : link ? link->port : kDefaultPort;
  if (o.usb) {
    // A link's host is not used here, since the USB stream goes to the loopback; the port above
    // may still come from the link.
    const std::string host = o.host.value_or("127.0.0.1");
    UsbStreamShape shape{o.split, o.pack, o.close_mid_frame, o.bad_length, o.fault_at};
    auto sender = make_usb_sender(host, port, shape, o.connect_timeout_s, stop);
    if (!sender) return std::move(sender).take_error();
    setup.sender = std::move(*sender);
  } else {
    const std::string host = o.host ? *o.host : link ? link->host : "127.0.0.1";
    auto sender = make_udp_sender(host, port);
    if (!sender) return std::move(sender).take_error();
    setup.sender = std::move(*sender);
  }

  std::string line = "quorvel-phone: " + setup.source->describe();
  if (length) line += " for " + number(static_cast<double>(*length) / rate) + " s";
  if (!length && !o.wav_path) line += " until Ctrl-C";
  line += " · " + setup.encoder->describe();
  if (o.start_seq) line += " from seq " + std::to_string(o.start_seq);
  if (setup.sealer) line += o.wrong_key ? " · sealed with a wrong key" : " · sealed";
  if (const std::string net = network_text(o); !net.empty()) line += " · " + net;
  line += " → " + setup.sender->describe();
  setup.start_line = line;
  return setup;
}

}  // namespace

// A setup error returns with the summary untouched. The packet and byte counts are added to and
// never reset, so pass in a fresh summary; `announce` may be null.
Status run_phone(const PhoneOptions& options, const StopFlag& stop,
                 void (*announce)(const std::string& line), RunSummary& summary) {
  auto setup = set_up(options, stop);
  if (!setup) return std::move(setup).take_error();
  if (announce) announce(setup->start_line);

  NetworkSimulator network(NetworkProfile{options.drop_every, options.loss_pct,
                                          options.duplicate_pct, options.reorder_pct,
                                          options.reorder_every, options.jitter_ms, options.seed});
  PacketSender& sender = *setup->sender;
  const std::size_t samples = setup->encoder->frame_samples();
  // A clock that runs fast by N ppm counts a frame's worth of time sooner.
  const std::chrono::duration<double> interval(options.frame_ms / 1000.0 /
                                               (1.0 + options.clock_ppm * 1e-6));
  std::vector<float> block(samples);
  std::uint32_t sequence = options.start_seq;
  std::uint64_t position = 0;
  std::uint64_t index = 0;
  bool source_done = false;

  const Clock::time_point start = Clock::now();
  summary.started = start;
  summary.frame_interval = interval;
  // Computed from the start each time, not from the previous wake-up, so late wake-ups do not add
  // up.
  auto frame_time = [&](std::uint64_t i) {
    return start + std::chrono::duration_cast<Clock::duration>(interval * static_cast<double>(i));
  };
  Status outcome;
  auto finish_summary = [&] {
    summary.network = network.counters();
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  };

  while (!stop.is_set()) {
    // A plain flag and time rather than an optional: the frame clock is
    // read on every pass and is always defined.
    const bool frame_waits = !source_done;
    const Clock::time_point next_frame = frame_time(index);
    const std::optional<Clock::time_point> next_packet = network.next_due();
    if (!frame_waits && !next_packet) break;
    // With a frame due at 40 ms and a packet at 33 ms, this pass wakes at 33, sends the packet and
    // makes no frame; the next pass waits for 40.
    Clock::time_point wake = frame_waits ? next_frame : *next_packet;
    if (next_packet) wake = std::min(wake, *next_packet);
    sleep_until(wake);
    if (stop.is_set()) {
      summary.stopped = true;
      break;
    }
    const Clock::time_point now = Clock::now();

    bool ended = false;
    while (network.next_due() && *network.next_due() <= now) {
      const std::vector<std::uint8_t> packet = network.pop();
      auto sent = sender.send(packet);
      if (!sent) {
        finish_summary();
        // Once the bad length is out, a failed send is the expected result, so the run succeeds
        // and keeps the error text for the summary.
        if (sender.fault_sent()) {
          summary.broken_after_fault = sent.error();
          return {};
        }
        return std::move(sent).take_error();
      }
      if (!*sent) {
        summary.closed_mid_frame = true;
        ended = true;
        break;
      }
      // Counted when the sender accepts the packet; with packing it may still be queued until a
      // later send or finish().
      ++summary.packets_sent;
      summary.bytes_sent += packet.size();
    }
    if (ended) break;

    if (frame_waits && now >= next_frame) {
      const std::size_t got = setup->source->read(block);
      // The sound ended exactly on a frame boundary: 240000 samples in frames of 960 give 250
      // frames, and this 251st read adds no silent one.
      if (got == 0) {
        source_done = true;
        network.flush(now);
        continue;
      }
      // The encoder needs a full frame, so a short last read is padded with silence: if 40 samples
      // of 960 remain, 920 zeros follow. This also clears what the previous frame left in the
      // block.
      std::fill(block.begin() + static_cast<long>(got), block.end(), 0.0f);
      auto payload = setup->encoder->encode(block);
      if (!payload) {
        finish_summary();
        return std::move(payload).take_error();
      }
      std::vector<std::uint8_t> frame =
          build_frame(sequence++, static_cast<std::uint32_t>(position), *payload);
      position += samples;
      if (setup->sealer) {
        auto sealed = setup->sealer->seal(frame);
        if (!sealed) {
          finish_summary();
          return std::move(sealed).take_error();
        }
        frame = std::move(*sealed);
      }
      // Submitted at the time the frame was due, not the time it was made, so a late wake-up does
      // not shift the network's schedule.
      network.submit(std::move(frame), next_frame);
      ++index;
      if (got < samples) {
        source_done = true;
        network.flush(next_frame);
      }
    }
  }
  if (stop.is_set()) summary.stopped = true;
  // After a deliberate mid-frame close the stream is already over. Otherwise finish() must run,
  // even after a stop, because packed records may still be queued.
  if (!summary.closed_mid_frame) {
    if (Status s = sender.finish(); !s) {
      outcome = sender.fault_sent() ? Status{} : s;
      if (sender.fault_sent()) summary.broken_after_fault = s.error();
    }
  }
  finish_summary();
  return outcome;
}

std::string summary_line(const RunSummary& s) {
  std::string line = "quorvel-phone: " + std::to_string(s.network.frames) + " frames in " +
                     number(s.seconds, 2, true) + " s: " + std::to_string(s.packets_sent) +
                     " packets sent (" + std::to_string(s.bytes_sent) + " bytes), " +
                     std::to_string(s.network.dropped) + " dropped, " +
                     std::to_string(s.network.duplicated) + " duplicated, " +
                     std::to_string(s.network.reordered) + " reordered";
  if (s.closed_mid_frame) line += "; closed the stream mid-frame";
  if (!s.broken_after_fault.empty()) {
    line += "; after the bad length the host dropped the stream (" + s.broken_after_fault + ")";
  }
  if (s.stopped) line += "; stopped early";
  return line;
}

}  // namespace quorvel::phone
