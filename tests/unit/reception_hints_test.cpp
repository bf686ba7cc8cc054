// The run's hints: each kind of sender judged through the real dispatch
// (real libopus frames, real sealing), and what is sent when, on a clock
// the test moves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "receiver/dispatch.h"
#include "receiver/packet_cipher.h"
#include "receiver/pairing_key.h"
#include "receiver/playout_buffer.h"
#include "receiver/reception_hints.h"
#include "support/event_recorder.h"
#include "support/opus_packets.h"
#include "support/sealing.h"

namespace quorvel {
namespace {

using testing::make_frame;
using testing::pcm_payload;
using testing::RecordingSink;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

constexpr std::uint16_t kPort = 47801;
// The waiting hint's JSON array and its joined text are both checked against this order, so
// swapping the two breaks the expected text.
const std::vector<std::string> kAddresses = {"10.8.0.2", "192.168.1.20"};

// How a simulated phone sends.
struct Phone {
  bool pcm = false;
  // kRunKey stands for the key HintRun gives its cipher, kOtherKey for one that does not open in
  // the run. The tests build a Phone by position, as in {true, Phone::kRunKey}, so the order of
  // the two fields matters.
  enum Seal { kPlain, kRunKey, kOtherKey } sealing = kPlain;
};

testing::SealKey seal_key(std::uint8_t fill) {
  testing::SealKey key;
  key.fill(fill);
  return key;
}

// A phone's packets in sequence: a 440 Hz tone, 20 ms each.
class PhoneStream {
 public:
  explicit PhoneStream(Phone phone) : phone_(phone) {}

  // Each call uses up one sequence number and moves on only the tone source in use. Sealing comes
  // last and takes the whole frame, not just the payload.
  Bytes next() {
    Bytes payload;
    if (phone_.pcm) {
      std::vector<std::int16_t> samples(960);
      for (auto& s : samples) {
        // t_ runs on across packets, so the tone has no jump where one packet ends and the next
        // begins; 960 samples at 48000 Hz make the 20 ms.
        s = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 440 * (t_++) / 48000.0));
      }
      payload = pcm_payload(samples);
    } else {
      payload = opus_.next();
    }
    const Bytes frame = make_frame(seq_++, payload);
    if (phone_.sealing == Phone::kPlain) return frame;
    testing::SealNonce nonce;
    // A fixed seed gives the same nonces in every run of the test. The unsigned product wraps and
    // the cast keeps the low byte: from 99 the first nonce byte is 96. The state stays between
    // packets, so the next nonce carries on from here.
    for (auto& b : nonce) b = static_cast<std::uint8_t>(rand_ = rand_ * 1103515245u + 12345u);
    return testing::seal(seal_key(phone_.sealing == Phone::kRunKey ? 0x11 : 0x22), nonce, frame);
  }

 private:
  Phone phone_;
  testing::ToneEncoder opus_{960, 440.0, 0.5f};
  std::uint32_t seq_ = 7;
  std::uint64_t t_ = 0;
  std::uint32_t rand_ = 99;
};

// Puts the dispatch, its cipher and decoder, and the hints it reports to on a clock that moves
// only when a test moves it. The clock callback holds this object's address, so a HintRun must
// stay where it was built.
struct HintRun {
  HintRun(bool secure, bool pcm)
      : cipher(secure ? PacketCipher::create(PairingKey(seal_key(0x11))) : nullptr),
        hints(events.sink, setup(secure, pcm), [this] { return now; }) {
    auto created = FrameDecoder::create(decoder_events.sink, buffer, pcm, 48000);
    EXPECT_TRUE(created.ok());
    decoder = std::move(created).value();
  }

  static HintSetup setup(bool secure, bool pcm) {
    HintSetup s;
    s.secure = secure;
    s.pcm = pcm;
    s.port = kPort;
    s.addresses = [] { return kAddresses; };
    return s;
  }

  void send(const Bytes& packet, const std::string& from = "192.168.1.31") {
    // Set before the dispatch, because a hint names the sender whose packet brought it about. In
    // an open run the cipher passed below is null.
    hints.set_source(from);
    dispatch_packet(cipher.get(), packet, *decoder, scratch, &hints);
  }

  // Moves the clock by `ms` in 20 ms steps, a packet of `phone` (if any)
  // and a poll at each.
  void play(PhoneStream* phone, int ms) {
    // A length that is not a multiple of 20 is rounded up: play(nullptr, 50) would move the clock
    // by 60 ms.
    for (int t = 0; t < ms; t += 20) {
      now += milliseconds(20);
      if (phone != nullptr) send(phone->next());
      hints.tick();
    }
  }

  std::vector<nlohmann::json> hints_sent() const {
    std::vector<nlohmann::json> out;
    for (const auto& e : events.recorder->named(EventSink::kHint)) out.push_back(e.payload);
    return out;
  }
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& h : hints_sent()) out.push_back(h["code"]);
    return out;
  }

  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  RecordingSink events;
  RecordingSink decoder_events;
  std::shared_ptr<PlayoutBuffer> buffer =
      std::make_shared<PlayoutBuffer>(1, std::numeric_limits<std::size_t>::max());
  std::vector<float> scratch = std::vector<float>(5760, 0.0f);
  std::unique_ptr<FrameDecoder> decoder;
  std::unique_ptr<PacketCipher> cipher;
  // Must stay below events: members are built in the order they are declared, and the constructor
  // hands events.sink to the hints.
  ReceptionHints hints;
};

TEST(ReceptionHints, EachKindOfSenderGetsItsHint) {
  struct Case {
    const char* name;
    bool secure;
    bool pcm;
    Phone phone;
    const char* code;  // after two seconds of the phone
  };
  // secure and pcm describe the run, the Phone its sender, and a null code expects silence. Where
  // both seal and format are wrong, the seal is named: an Opus phone that seals into an open PCM
  // run gets "sealed", not "format". A format hint is expected only in rows where the sealing fits
  // the run.
  const Case cases[] = {
      {"opus phone, opus run", false, false, {false, Phone::kPlain}, nullptr},
      {"pcm phone, pcm run", false, true, {true, Phone::kPlain}, nullptr},
      {"paired phone", true, false, {false, Phone::kRunKey}, nullptr},
      {"paired pcm phone", true, true, {true, Phone::kRunKey}, nullptr},
      {"old key", true, false, {false, Phone::kOtherKey}, "wrong-key"},
      {"old key, pcm", true, true, {true, Phone::kOtherKey}, "wrong-key"},
      {"unsealed in a sealed run", true, false, {false, Phone::kPlain}, "unsealed"},
      {"unsealed pcm in a sealed run", true, true, {true, Phone::kPlain}, "unsealed"},
      {"sealed in an open run", false, false, {false, Phone::kOtherKey}, "sealed"},
      {"sealed in an open pcm run", false, true, {false, Phone::kOtherKey}, "sealed"},
      {"pcm phone, opus run", false, false, {true, Phone::kPlain}, "format"},
      {"opus phone, pcm run", false, true, {false, Phone::kPlain}, "format"},
      {"paired pcm phone, opus run", true, false, {true, Phone::kRunKey}, "format"},
      {"paired opus phone, pcm run", true, true, {false, Phone::kRunKey}, "format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HintRun run(c.secure, c.pcm);
    PhoneStream phone(c.phone);
    run.play(&phone, 2500);
    if (c.code == nullptr) {
      EXPECT_EQ(run.codes(), std::vector<std::string>{}) << "nothing to say while it plays";
      continue;
    }
    // Stops the test on a mismatch, since front() on an empty vector is undefined. Comparing the
    // whole list also catches a hint sent twice.
    ASSERT_EQ(run.codes(), std::vector<std::string>{c.code});
    const nlohmann::json hint = run.hints_sent().front();
    EXPECT_EQ(hint["source"], "192.168.1.31");
    EXPECT_NE(hint["text"].get<std::string>().find("Packets from 192.168.1.31 are arriving"),
              std::string::npos)
        << hint;
    // The bad packets are dropped one by one as ever; the run goes on.
    run.hints.finish();
    EXPECT_EQ(run.codes().back(), "clear");
  }
}

TEST(ReceptionHints, TextsNameWhatToDo) {
  EXPECT_EQ(waiting_hint_text({"192.168.1.20"}, 47801),
            "Waiting for the phone — send to 192.168.1.20 port 47801");
  // Commas separate the addresses except before the last, which takes an "or"; with two there is
  // just the "or", as the waiting test shows.
  EXPECT_EQ(waiting_hint_text({"192.168.1.20", "10.8.0.2", "169.254.3.4"}, 5000),
            "Waiting for the phone — send to 192.168.1.20, 10.8.0.2 or 169.254.3.4 port 5000");
  EXPECT_EQ(wrong_key_hint_text("192.168.1.31"),
            "Packets from 192.168.1.31 are arriving but none opens with this run's key — scan the "
            "current QR code again");
  // The flag is the run's own setting: false is a run that expects Opus, so the advice is to turn
  // raw PCM on.
  EXPECT_EQ(format_hint_text("192.168.1.31", false),
            "Packets from 192.168.1.31 are arriving but not decodable as Opus — switch \"Raw "
            "PCM\" on to match the phone");
  EXPECT_EQ(format_hint_text("the USB cable", true),
            "Packets from the USB cable are arriving but not decodable as raw PCM — switch \"Raw "
            "PCM\" off to match the phone");
  EXPECT_EQ(firewall_hint_text(47801),
            "Windows Firewall blocks port 47801 — allow quorvel on private networks");
  EXPECT_EQ(usb_waiting_hint_text(),
            "Waiting for the phone on the USB cable — start streaming in the phone app");
}

TEST(ReceptionHints, WaitsThreeSecondsThenNamesEveryAddressOnce) {
  HintRun run(false, false);
  // 145 steps end at 2.9 s, 100 ms short of the limit; the 200 ms that follow cross it.
  run.play(nullptr, 2900);
  EXPECT_EQ(run.codes(), std::vector<std::string>{}) << "quiet for the first 3 s";
  run.play(nullptr, 200);
  ASSERT_EQ(run.codes(), std::vector<std::string>{"waiting"});
  const nlohmann::json waiting = run.hints_sent().front();
  EXPECT_EQ(waiting["addresses"], kAddresses);
  EXPECT_EQ(waiting["port"], kPort);
  EXPECT_EQ(waiting["text"], "Waiting for the phone — send to 10.8.0.2 or 192.168.1.20 port 47801");
  run.play(nullptr, 5000);
  EXPECT_EQ(run.codes().size(), 1u) << "sent on change, not again every second";

  // The phone starts: the hint clears within a second and a bit.
  PhoneStream phone({false, Phone::kPlain});
  run.play(&phone, 1300);
  EXPECT_EQ(run.codes(), (std::vector<std::string>{"waiting", "clear"}));
  EXPECT_EQ(run.hints_sent().back()["text"], "");
  // It stops: after 3 s without a packet the waiting comes back.
  run.play(nullptr, 3200);
  EXPECT_EQ(run.codes(), (std::vector<std::string>{"waiting", "clear", "waiting"}));
  run.hints.finish();
  EXPECT_EQ(run.codes().back(), "clear");
  run.hints.finish();
  EXPECT_EQ(run.codes().size(), 4u) << "a shown hint is cleared once";
}

// Two senders at one address take turns, one with a key the run cannot open and one paired, so the
// fitting hint keeps changing. 40 rounds of 300 ms make 12 s, and each hint event counts, "clear"
// included.
TEST(ReceptionHints, NeverMoreThanOnceASecond) {
  HintRun run(true, false);
  PhoneStream old_key({false, Phone::kOtherKey});
  PhoneStream paired({false, Phone::kRunKey});
  std::vector<std::chrono::steady_clock::time_point> sent_at;
  std::size_t seen = 0;
  // The sender flips every 300 ms: the situation changes faster than hints
  // may go out.
  for (int round = 0; round < 40; ++round) {
    for (int t = 0; t < 300; t += 20) {
      run.now += milliseconds(20);
      run.send((round % 2 ? paired : old_key).next());
      run.hints.tick();
      if (run.codes().size() != seen) {
        seen = run.codes().size();
        sent_at.push_back(run.now);
      }
    }
  }
  // With fewer than two hints the loop below would compare nothing and pass.
  ASSERT_GE(sent_at.size(), 2u);
  for (std::size_t i = 1; i < sent_at.size(); ++i) {
    EXPECT_GE(sent_at[i] - sent_at[i - 1], std::chrono::seconds(1)) << i;
  }
}

TEST(ReceptionHints, UsbWaitsForThePhoneOnTheCable) {
  HintSetup setup;
  setup.usb = true;
  setup.port = kPort;
  RecordingSink events;
  auto now = std::chrono::steady_clock::time_point{};
  ReceptionHints hints(events.sink, setup, [&now] { return now; });
  // A single jump to exactly 3 s and one poll must be enough, so the limit itself counts as
  // reached.
  now += std::chrono::seconds(3);
  hints.tick();
  const auto sent = events.recorder->named(EventSink::kHint);
  ASSERT_EQ(sent.size(), 1u);
  // Compares the whole object, so a port in the payload would fail the test even though the setup
  // has one.
  EXPECT_EQ(sent[0].payload,
            (nlohmann::json{{"code", "usb-waiting"}, {"text", usb_waiting_hint_text()}}));
}

TEST(ReceptionHints, AFirewallThatBlocksThePortIsNamed) {
  // The three possible answers are blocked, not blocked and unknown. Unknown must lead to the
  // plain waiting hint, just as not blocked does.
  for (const std::optional<bool> blocks :
       {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    HintSetup setup;
    setup.port = kPort;
    setup.addresses = [] { return kAddresses; };
    int asked = 0;
    setup.firewall_blocks = [&](std::uint16_t port) {
      EXPECT_EQ(port, kPort);
      ++asked;
      return blocks;
    };
    RecordingSink events;
    auto now = std::chrono::steady_clock::time_point{};
    ReceptionHints hints(events.sink, setup, [&now] { return now; });
    // 30 polls of 200 ms cover 6 s. The 3 s limit falls on the 15th, and the 15 after it must
    // neither ask nor send again.
    for (int i = 0; i < 30; ++i) {
      now += milliseconds(200);
      hints.tick();
    }
    const auto sent = events.recorder->named(EventSink::kHint);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload["code"], blocks.value_or(false) ? "firewall" : "waiting");
    EXPECT_EQ(sent[0].payload["port"], kPort);
    EXPECT_EQ(asked, 1) << "the rules are read once a run";
  }
}

TEST(ReceptionHints, PayloadShapes) {
  struct Case {
    const char* name;
    Bytes payload;
    bool opus;
    bool pcm;
  };
  testing::ToneEncoder tone(960, 440.0, 0.5f);
  // 480 samples are 10 ms, three whole periods of 300 Hz, and 960 bytes as PCM. Neighbouring
  // samples differ by at most about 353.
  std::vector<std::int16_t> smooth(480);
  for (std::size_t i = 0; i < smooth.size(); ++i) {
    smooth[i] = static_cast<std::int16_t>(9000 * std::sin(2 * M_PI * 300 * i / 48000.0));
  }
  // The two checks are independent, so a payload can fail both: 81 bytes cannot be whole 16-bit
  // samples, and they are no Opus packet either. An empty payload passes as PCM but not as Opus.
  const Case cases[] = {
      {"an opus packet", tone.next(), true, false},
      {"a tone as pcm", pcm_payload(smooth), false, true},
      {"pcm silence", Bytes(960, 0), false, true},
      {"an odd length", Bytes(81, 0x55), false, false},
      {"empty", Bytes(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tone's first packets settle; judge a later one.
    EXPECT_EQ(looks_like_opus(c.payload), c.opus);
    EXPECT_EQ(looks_like_pcm(c.payload), c.pcm);
  }
}

}  // namespace
}  // namespace quorvel
