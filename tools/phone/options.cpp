/*
 * Turns the command line into a checked PhoneOptions, or into one error that tells the user which
 * option to change. parse_command_line walks the arguments, finds the entry for a name in
 * option_table and lets its apply function parse the text and store the result. The names met on
 * the way are collected, and after the last argument check uses them with the stored values to
 * refuse combinations that do not fit together. It ends in check_frame, which relies on codec_rate
 * and frame_samples for the size of a frame. The first error ends the work, so the options reach
 * the caller only when the whole line was accepted.
 */
#include "options.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

#include "frame.h"
#include "pairing_link.h"

namespace quorvel::phone {
namespace {

// What sealing adds: nonce and tag.
constexpr std::size_t kSealOverhead = 28;

// The name comes without its dashes, as the table holds it: "port" with a message gives "--port:
// ...".
Error option_error(std::string_view name, std::string_view what) {
  return make_error("--" + std::string(name) + ": " + std::string(what));
}

// The bounds must fit a long long, because the comparison is made in that type; the largest used
// here, 4294967295 for start-seq, does.
template <class Int>
Result<Int> parse_int(std::string_view name, std::string_view text, Int min, Int max) {
  // from_chars takes no '+'; allow it so that "--clock-ppm +50" style input reads naturally.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Parsing into the wide type first lets a value too large for Int be reported rather than
  // wrapped: 70000 for a port is refused as out of range instead of becoming 4464. For the
  // unsigned types a "-1" is caught by the same range test.
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer has to be compared too; without that "80x" would pass as 80. A number beyond long long
  // also lands here, through ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return option_error(name, "'" + std::string(text) + "' is not a whole number");
  }
  if (value < static_cast<long long>(min) || value > static_cast<long long>(max)) {
    return option_error(name, std::to_string(value) + " is out of range (" + std::to_string(min) +
                                  " to " + std::to_string(max) + ")");
  }
  // Lossless, as the value now lies between min and max.
  return static_cast<Int>(value);
}

// For counts without an upper bound of their own: anything from 0 to the largest long long is
// taken. Zero must stay allowed, since drop_every and reorder_every use it for "never".
Result<std::uint64_t> parse_count(std::string_view name, std::string_view text) {
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value < 0) {
    return option_error(name, "'" + std::string(text) + "' is not a whole number of 0 or more");
  }
  return static_cast<std::uint64_t>(value);
}

Result<double> parse_real(std::string_view name, std::string_view text, double min, double max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan". NaN has to be refused here, because both comparisons of
  // the range test below are false for it and it would be stored.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
      !std::isfinite(value)) {
    return option_error(name, "'" + std::string(text) + "' is not a number");
  }
  if (value < min || value > max) {
    // std::to_string writes six decimals, so the zeros at the end are cut and then a bare point:
    // 0.100000 becomes "0.1" and 120.000000 becomes "120." and then "120". The point stops the
    // cut, so the zero of 120 itself survives.
    auto show = [](double v) {
      std::string s = std::to_string(v);
      s.erase(s.find_last_not_of('0') + 1);
      if (s.back() == '.') s.pop_back();
      return s;
    };
    return option_error(name,
                        show(value) + " is out of range (" + show(min) + " to " + show(max) + ")");
  }
  return value;
}

// One percent sign at the end is optional: "5%" and "5" both give 5. The result is a percentage
// from 0 to 100, not a fraction, and a lone "%" leaves an empty text that parse_real refuses.
Result<double> parse_percent(std::string_view name, std::string_view text) {
  if (!text.empty() && text.back() == '%') text.remove_suffix(1);
  return parse_real(name, text, 0, 100);
}

// One row of the option table. takes_value decides whether parse_command_line fetches a value
// before it calls apply; apply parses that value and writes it into the options, or returns the
// error to show.
struct OptionInfo {
  std::string_view name;
  bool takes_value;
  std::function<Status(PhoneOptions&, std::string_view)> apply;
};

// Assigns the parsed value or passes the error on.
template <class T, class Parse>
Status store(T& field, Parse&& parsed) {
  // On an error the field keeps the value it had.
  if (!parsed) return std::move(parsed).take_error();
  field = *parsed;
  return {};
}

// An option without a value that switches one member on.
std::function<Status(PhoneOptions&, std::string_view)> flag(bool PhoneOptions::*member) {
  // The text argument is ignored; parse_command_line passes it empty, having already refused a
  // form such as "--usb=1".
  return [member](PhoneOptions& o, std::string_view) -> Status {
    o.*member = true;
    return {};
  };
}

// A new option needs a row here, its line in help_text and, if it depends on other options, a test
// in check. The ranges in the rows look at one value alone.
const std::vector<OptionInfo>& option_table() {
  // Built on the first call and kept until the program ends, so pointers to its rows stay valid.
  // The names view string literals, which lets parse_command_line and check pass them around
  // without copies.
  static const std::vector<OptionInfo> table = {
      {"host", true,
       [](PhoneOptions& o, std::string_view v) -> Status {
         // An empty value can arrive through "--host=" or an empty quoted argument.
         if (v.empty()) return option_error("host", "needs an address");
         o.host = std::string(v);
         return {};
       }},
      {"port", true,
       [](PhoneOptions& o, std::string_view v) -> Status {
         auto p = parse_int<std::uint16_t>("port", v, 1, 65535);
         if (!p) return std::move(p).take_error();
         o.port = *p;
         return {};
       }},
      {"usb", false, flag(&PhoneOptions::usb)},
      {"connect-timeout", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.connect_timeout_s, parse_real("connect-timeout", v, 0, 3600));
       }},
      {"pcm", false, flag(&PhoneOptions::pcm)},
      {"rate", true,
       [](PhoneOptions& o, std::string_view v) -> Status {
         // Recorded apart from the number, so that a rate the user typed can be told from the
         // default even when both are equal.
         o.rate_given = true;
         return store(o.rate, parse_int<std::uint32_t>("rate", v, 8000, 192000));
       }},
      {"frame-ms", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.frame_ms, parse_real("frame-ms", v, 0.1, 120));
       }},
      {"bitrate", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.bitrate, parse_int<std::uint32_t>("bitrate", v, 6000, 510000));
       }},
      {"start-seq", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.start_seq,
                      parse_int<std::uint32_t>("start-seq", v, 0,
                                               std::numeric_limits<std::uint32_t>::max()));
       }},
      {"tone", true,
       [](PhoneOptions& o, std::string_view v) {
         // 96000 is half of the highest --rate, 192000. The limit for the rate really in use is
         // tested in check, since --rate may come later on the line.
         return store(o.tone_hz, parse_real("tone", v, 1, 96000));
       }},
      {"level", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.level, parse_real("level", v, 0, 1));
       }},
      {"duration", true,
       [](PhoneOptions& o, std::string_view v) -> Status {
         auto d = parse_real("duration", v, 0, 86400);
         if (!d) return std::move(d).take_error();
         o.duration_s = *d;
         return {};
       }},
      {"wav", true,
       [](PhoneOptions& o, std::string_view v) -> Status {
         if (v.empty()) return option_error("wav", "needs a file name");
         o.wav_path = std::string(v);
         return {};
       }},
      {"drop-every", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.drop_every, parse_count("drop-every", v));
       }},
      {"loss", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.loss_pct, parse_percent("loss", v));
       }},
      {"duplicate", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.duplicate_pct, parse_percent("duplicate", v));
       }},
      {"reorder", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.reorder_pct, parse_percent("reorder", v));
       }},
      {"reorder-every", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.reorder_every, parse_count("reorder-every", v));
       }},
      {"jitter-ms", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.jitter_ms, parse_real("jitter-ms", v, 0, 10000));
       }},
      {"clock-ppm", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.clock_ppm, parse_real("clock-ppm", v, -100000, 100000));
       }},
      {"seed", true,
       [](PhoneOptions& o, std::string_view v) { return store(o.seed, parse_count("seed", v)); }},
      {"link", true,
       [](PhoneOptions& o, std::string_view v) -> Status {
         // Kept as text here; check parses it once the whole line has been read.
         o.link = std::string(v);
         return {};
       }},
      {"wrong-key", false, flag(&PhoneOptions::wrong_key)},
      {"split", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.split, parse_int<std::size_t>("split", v, 1, 1 << 20));
       }},
      {"pack", true,
       [](PhoneOptions& o, std::string_view v) {
         return store(o.pack, parse_int<std::size_t>("pack", v, 1, 1000));
       }},
      {"close-mid-frame", false, flag(&PhoneOptions::close_mid_frame)},
      {"bad-length", true,
       [](PhoneOptions& o, std::string_view v) -> Status {
         // 65535 is the largest number the 2-byte length in front of a USB frame can carry.
         // Lengths that are wrong for the frame are the purpose here, so 0 is accepted as well.
         auto l = parse_int<std::uint32_t>("bad-length", v, 0, 65535);
         if (!l) return std::move(l).take_error();
         o.bad_length = *l;
         return {};
       }},
      {"fault-at", true,
       [](PhoneOptions& o, std::string_view v) {
         // Frames are counted from 1 here, so 0 would name none.
         return store(o.fault_at, parse_int<std::uint64_t>("fault-at", v, 1, 1'000'000'000));
       }},
      {"measure-latency", false, flag(&PhoneOptions::measure_latency)},
      {"record", true,
       [](PhoneOptions& o, std::string_view v) -> Status {
         if (v.empty()) return option_error("record", "needs a source name");
         o.record_source = std::string(v);
         return {};
       }},
      {"quiet", false, flag(&PhoneOptions::quiet)},
  };
  return table;
}

// Compares with a small tolerance rather than for equality, as the durations are doubles.
bool is_opus_frame_duration(double ms) {
  for (double allowed : {2.5, 5.0, 10.0, 20.0, 40.0, 60.0, 80.0, 100.0, 120.0}) {
    if (std::abs(ms - allowed) < 1e-9) return true;
  }
  return false;
}

// Runs after all arguments are read, so the order in which options were typed does not matter.
// `given` may hold a name twice when an option was repeated; only its presence counts.
Status check(const PhoneOptions& o, const std::vector<std::string_view>& given) {
  // Needed where the stored value cannot show whether the user set it: a typed "--tone 440" looks
  // the same as the default.
  auto was_given = [&](std::string_view name) {
    for (auto g : given) {
      if (g == name) return true;
    }
    return false;
  };
  if (!o.usb) {
    for (std::string_view name :
         {"split", "pack", "close-mid-frame", "bad-length", "fault-at", "connect-timeout"}) {
      if (was_given(name)) return option_error(name, "shapes the USB stream; add --usb");
    }
  }
  if (o.link) {
    // Parsed only to find errors early; the result is dropped and the options keep the text.
    if (auto link = parse_pairing_link(*o.link); !link) return option_error("link", link.error());
  }
  if (o.close_mid_frame && o.bad_length) {
    return make_error("--close-mid-frame and --bad-length strike the same record; choose one");
  }
  if (o.wav_path && was_given("tone")) {
    return make_error("--tone and --wav both choose the sound; choose one");
  }
  if (o.measure_latency && (o.wav_path || was_given("tone"))) {
    return option_error("measure-latency", "sends clicks of its own; leave out --tone and --wav");
  }
  if (o.record_source && !o.measure_latency) {
    return option_error("record", "is where --measure-latency listens; add --measure-latency");
  }
  // A --rate equal to kOpusRate is let through without --pcm, as it changes nothing.
  if (!o.pcm && o.rate_given && o.rate != kOpusRate) {
    return option_error("rate", "Opus frames are always 48000 Hz; --rate is for --pcm");
  }
  if (!o.pcm && was_given("frame-ms") && !is_opus_frame_duration(o.frame_ms)) {
    return option_error("frame-ms", "Opus frames last 2.5, 5, 10, 20, 40, 60, 80, 100 or 120 ms");
  }
  // Half the rate itself is refused too: at 48000 Hz a tone of 24000 fails and 23999 passes. With
  // a WAV file no tone is made, so the test is skipped.
  if (!o.wav_path && o.tone_hz >= codec_rate(o) / 2.0) {
    return option_error("tone", "must stay below half the sample rate (" +
                                    std::to_string(codec_rate(o) / 2) + " Hz)");
  }
  // Last, because its arithmetic is worth reporting only once rate and frame length have passed
  // the tests above.
  return check_frame(o);
}

}  // namespace

// Depends on pcm, rate, frame_ms, link and wrong_key, so a caller that changes one of these after
// parsing has to run it again.
Status check_frame(const PhoneOptions& o) {
  // For example 48000 Hz and 2.5 ms give 120 samples and pass, while 44100 Hz and 2.5 ms give
  // 110.25 and are refused. The tolerance below absorbs the rounding error of the floating-point
  // product.
  const double exact = codec_rate(o) * o.frame_ms / 1000.0;
  if (std::abs(exact - std::round(exact)) > 1e-6 || std::round(exact) < 1) {
    return option_error("frame-ms", "must hold a whole number of samples at " +
                                        std::to_string(codec_rate(o)) + " Hz");
  }
  if (o.pcm) {
    const bool sealed = o.link || o.wrong_key;
    // Two bytes per sample plus header and, when sealed, nonce and tag. At 48000 Hz a 42.5 ms
    // frame has 2040 samples: 8 + 4080 = 4088 bytes fit into 4096, but sealing makes it 4116 and
    // it is refused. Only PCM is tested, as the size of an Opus packet does not follow from the
    // frame length alone.
    const std::size_t packet =
        kFrameHeaderSize + 2 * frame_samples(o) + (sealed ? kSealOverhead : 0);
    if (packet > kMaxPacket) {
      return option_error("frame-ms", "a PCM packet of " + std::to_string(packet) +
                                          " bytes does not fit the host's " +
                                          std::to_string(kMaxPacket) +
                                          " bytes; choose shorter frames or a lower --rate");
    }
  }
  return {};
}

// Without --pcm the stored rate is ignored, so other code should ask here rather than read
// options.rate.
std::uint32_t codec_rate(const PhoneOptions& options) {
  return options.pcm ? options.rate : kOpusRate;
}

std::size_t frame_samples(const PhoneOptions& options) {
  // Rounds instead of truncating, so a product a hair below a whole number does not lose a sample.
  // The count is exact only for options that check_frame accepts.
  return static_cast<std::size_t>(std::llround(codec_rate(options) * options.frame_ms / 1000.0));
}

Result<Command> parse_command_line(const std::vector<std::string>& args) {
  Command command;
  std::vector<std::string_view> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help wins at once: later arguments are not read and check does not run, but an error in an
    // earlier argument has already been returned. It is tested before the "--" prefix because "-h"
    // lacks one.
    if (arg == "--help" || arg == "-h") {
      command.help = true;
      return command;
    }
    if (arg.substr(0, 2) != "--") {
      return make_error("unexpected argument '" + std::string(arg) + "' (see --help)");
    }
    arg.remove_prefix(2);
    std::optional<std::string_view> inline_value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    const OptionInfo* info = nullptr;
    for (const OptionInfo& s : option_table()) {
      if (s.name == arg) info = &s;
    }
    if (info == nullptr)
      return make_error("unknown option --" + std::string(arg) + " (see --help)");
    std::string_view value;
    if (info->takes_value) {
      // An inline value counts even when empty: "--wav=" passes an empty text to the option
      // instead of taking the next argument.
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, which is what lets "--clock-ppm -50"
        // work. Advancing i keeps the loop from reading it again as an option.
        value = args[++i];
      } else {
        return option_error(info->name, "needs a value");
      }
    } else if (inline_value) {
      return option_error(info->name, "takes no value");
    }
    // Options apply in the order typed, so for a repeated option with a value the last one stands.
    if (Status s = info->apply(command.options, value); !s) return std::move(s).take_error();
    given.push_back(info->name);
  }
  if (Status s = check(command.options, given); !s) return std::move(s).take_error();
  return command;
}

std::string help_text() {
  // The defaults and ranges in this text are written by hand and must be changed together with the
  // code. The raw string ends at the first closing parenthesis directly followed by a double
  // quote, so the text must not contain that pair.
  return R"(quorvel-phone: sends audio to a quorvel host exactly as the phone app does,
so you can check the receiver and your virtual cable without a phone.

usage: quorvel-phone [options]

  Sends a 440 Hz tone for 5 seconds as Opus frames in UDP datagrams to
  127.0.0.1:47801, paced in real time. Start the host first ("Start
  listening"), then run this and listen on the cable's other side.

Destination
  --host ADDR           IPv4 or IPv6 address or name of the host (default
                        127.0.0.1, or the h of --link); a link-local IPv6
                        address names its interface: fe80::1%wlan0
  --port N              UDP port, or TCP port with --usb (default 47801, or
                        the p of --link)
  --usb                 one TCP stream to 127.0.0.1:PORT with 2-byte big-endian
                        length before each frame, as adb reverse delivers a
                        phone's USB connection
  --connect-timeout S   with --usb, keep trying to connect for S seconds
                        (default 10)

Sound
  --tone HZ             sine tone frequency (default 440)
  --level X             tone or click amplitude, 0 to 1 (default 0.5)
  --duration S          seconds to send (default 5 for a tone, the whole file
                        for --wav); 0 sends the tone until Ctrl-C
  --wav FILE            send the first channel of a WAV file (16/24/32-bit
                        integer or 32/64-bit float PCM); it is resampled when
                        its rate differs from the codec's

Codec
  --pcm                 raw signed 16-bit little-endian mono instead of Opus
                        (the host must be started with "Raw PCM" too)
  --rate HZ             PCM sample rate (default 48000, or the WAV's rate);
                        Opus is always 48000
  --frame-ms MS         audio per frame (default 20); Opus takes 2.5, 5, 10,
                        20, 40, 60, 80, 100 or 120
  --bitrate BPS         Opus bit rate (default 64000)
  --start-seq N         sequence number of the first frame (default 0);
                        numbers wrap from 4294967295 to 0

Pairing
  --link 'quorvel://pair?h=..&p=..&k=..'
                        seal every packet with the link's key (AES-256-GCM,
                        a fresh random nonce per packet), as a paired phone
                        does
  --wrong-key           seal with a random key the host cannot know

Network simulation (applied in this order; random choices follow --seed)
  --drop-every N        drop frames N, 2N, 3N, ... (their sequence numbers
                        are used up, as on a real network)
  --loss PCT            drop PCT percent of frames at random
  --duplicate PCT       send PCT percent of packets twice
  --reorder PCT         hold PCT percent of packets back behind the next one
  --reorder-every N     hold every Nth packet back behind the next one
  --jitter-ms MS        delay every packet by a random 0..MS milliseconds
                        (packets may overtake each other)
  --clock-ppm PPM       the phone's clock runs PPM parts per million fast
                        (positive) or slow (negative)
  --seed N              seed for the random choices (default 1)

USB stream shaping (with --usb)
  --split N             write at most N bytes at a time, 1 ms apart, so that
                        frames arrive in pieces
  --pack N              write N frames at once (default 1)
  --close-mid-frame     close the connection halfway through a frame
  --bad-length VALUE    give a frame the length VALUE (e.g. 0 or 4097)
  --fault-at N          the frame (counting from 1) that --close-mid-frame or
                        --bad-length strikes (default 50)

Measuring the added latency (Linux: PulseAudio or PipeWire)
  --measure-latency     send clicks instead of a tone (2 ms each, one every
                        500 ms after a second of silence; 10 s unless
                        --duration) while recording what the host plays,
                        then print on standard output the added latency from
                        each click's sending to its sound: median, 95th
                        percentile and worst; codec, link and network
                        options apply as usual
  --record SOURCE       the PulseAudio source to record (default
                        @DEFAULT_MONITOR@, the monitor of the default
                        output); name the monitor of the sink the host plays
                        into, e.g. cable_input.monitor

Other
  --quiet               no start line; the summary is still printed
  --help                this text

At the end a one-line summary goes to standard error. Exit status: 0 when
everything was sent (or Ctrl-C ended an endless run), 1 when sending failed,
2 for a bad command line.
)";
}

}  // namespace quorvel::phone
