/*
 * Exercises complete receiver runs from start to stop, with the audio device, adb, network
 * announcement and host address replaced by fakes, while frames travel over real local sockets. A
 * World holds those fakes and the event recorder, and its services() hands them to the receiver.
 * Tests then send frames, wait on the recorder, and compare the events, their order and the
 * streams still alive. The receiver works on its own thread, so tests wait for an event or stop
 * the run before judging the recording. A second set of wrappers near the end writes events and
 * audio releases into one log, which makes their relative order visible.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "receiver/receiver.h"
#include "support/event_recorder.h"
#include "support/fake_audio_host.h"
#include "support/loopback.h"
#include "support/opus_packets.h"
#include "support/sealing.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::FakeAudioHost;
using testing::FakeAudioState;
using testing::FakeDevice;
using testing::free_tcp_port;
using testing::free_udp_port;
using testing::make_frame;
using testing::pcm_payload;
using testing::RecordedEvent;
using testing::RecordingSink;
using testing::TcpClient;
using testing::UdpSender;
using testing::wait_udp_port_in_use;

using Bytes = std::vector<std::uint8_t>;

// adb stands in for a phone on a cable, which cannot exist here: every
// invocation succeeds, and what was asked is kept.
class AnsweringAdb : public ProcessRunner {
 public:
  // The lock lets the receiver call this from its own thread while a test reads calls(). Program
  // and arguments are joined with single spaces, so tests can match a command by the end of its
  // line.
  Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args,
                            const std::function<bool()>&) override {
    std::lock_guard lock(mutex_);
    std::string line = program;
    for (const std::string& a : args) line += " " + a;
    calls_.push_back(line);
    // One answer serves all commands: exit code 0 and a version line, even for a reverse command.
    return ProcessOutput{0, "Android Debug Bridge version 1.0.41\n", ""};
  }
  // Returns a copy made under the lock, so the caller can walk it while further commands are
  // recorded.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Everything a run reaches outside itself, observed.
struct World {
  // The devices differ in sample format, rate and channel count so that a test can pick the
  // property it needs. The default is the second entry, so a receiver that merely took the first
  // device would be noticed. Keep the order: the failure cases reach "cable" as devices[1].
  World() {
    audio->devices = {
        FakeDevice{"speakers", "Speakers", DeviceConfig{2, 48000, SampleFormat::I16}},
        FakeDevice{"cable", "CABLE Input", DeviceConfig{2, 44100, SampleFormat::F32}},
        FakeDevice{"studio", "Studio", DeviceConfig{1, 48000, SampleFormat::F32}},
        FakeDevice{"pro", "Pro 32", DeviceConfig{2, 48000, SampleFormat::I32}},
        FakeDevice{"old", "Old 64", DeviceConfig{2, 48000, SampleFormat::F64}},
        FakeDevice{"nameless", std::nullopt, DeviceConfig{2, 32000, SampleFormat::U16}},
    };
    audio->default_key = "cable";
  }

  // The lambdas capture the shared pointers by value and not the World itself, so the fakes stay
  // alive as long as the receiver holds these services. Each audio call makes a new host over the
  // same state, which lets a test follow streams across a restart.
  ReceiverServices services() {
    ReceiverServices s;
    s.audio = [state = audio] { return std::make_unique<FakeAudioHost>(state); };
    s.processes = adb;
    // Records the port and returns no responder, so nothing is announced on the network. The
    // vector has no lock; tests read it after stopping the run.
    s.advertise = [ports = advertised](std::uint16_t port) -> std::unique_ptr<MdnsResponder> {
      ports->push_back(port);
      return nullptr;
    };
    s.host_address = [](bool) { return std::string("127.0.0.1"); };
    return s;
  }

  // A failed start is recorded as a test failure and gives a null pointer, without ending the
  // test. Tests that could go on to use the pointer for long check it with ASSERT_TRUE first.
  std::unique_ptr<Receiver> start(const ReceiverConfig& config) {
    auto started = Receiver::start(events.sink, config, services());
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    return started.ok() ? std::move(started).value() : nullptr;
  }

  // Plays the part of the device asking for its next block of samples. The callback is copied
  // under the lock but called outside it, so filling the block does not hold up other users of the
  // audio state.
  std::vector<float> pull(std::size_t samples) {
    DataCallback data;
    {
      std::lock_guard lock(audio->mutex);
      data = audio->data;
    }
    std::vector<float> out(samples);
    auto* f32 = std::get_if<std::function<void(std::span<float>)>>(&data);
    // Covers both a callback of another sample format and an empty function, which would throw
    // when called. The empty result differs from any expected block, so a polling caller simply
    // tries again.
    if (f32 == nullptr || !*f32) return {};
    (*f32)(out);
    return out;
  }

  int streams_alive() {
    std::lock_guard lock(audio->mutex);
    return audio->streams_alive;
  }

  // Shared with the services handed to the receiver. Tests declare the World before the receiver,
  // so the receiver is destroyed first and the recorder below outlives the run.
  std::shared_ptr<FakeAudioState> audio = std::make_shared<FakeAudioState>();
  std::shared_ptr<AnsweringAdb> adb = std::make_shared<AnsweringAdb>();
  std::shared_ptr<std::vector<std::uint16_t>> advertised =
      std::make_shared<std::vector<std::uint16_t>>();
  RecordingSink events;
};

// Without a device the receiver uses the host's default one. Tests that need no known port pass 0.
ReceiverConfig wifi_config(std::uint16_t port, std::optional<std::string> device = std::nullopt) {
  ReceiverConfig c;
  c.device = std::move(device);
  c.port = port;
  return c;
}

std::vector<std::string> names(const std::vector<RecordedEvent>& events) {
  std::vector<std::string> out;
  for (const RecordedEvent& e : events) out.push_back(e.name);
  return out;
}

// Looks at the value alone, so callers apply it to the event at the position where the closing
// level belongs.
bool is_final_level(const RecordedEvent& e) {
  return e.name == EventSink::kLevel && e.payload == json_float(0.0f);
}

// The first flag chooses USB over WiFi and the second PCM over Opus; the two rows cover both
// values of each.
TEST(StatusText, JoinsTransportCodecDeviceAndRate) {
  EXPECT_EQ(status_text(false, false, "CABLE Input", 48000),
            "WiFi · Opus · out CABLE Input @ 48000 Hz");
  EXPECT_EQ(status_text(true, true, "Speakers (USB)", 44100),
            "USB · PCM · out Speakers (USB) @ 44100 Hz");
}

// The first member of the choice adds NS and the second AGC, in that order when both are on. With
// both off the text equals that of the call without a voice argument.
TEST(StatusText, NamesTheVoiceCleanUpThatIsOn) {
  const struct {
    VoiceChoice voice;
    const char* text;
  } cases[] = {
      {{false, false}, "WiFi · Opus · out CABLE Input @ 48000 Hz"},
      {{true, false}, "WiFi · Opus · out CABLE Input @ 48000 Hz · NS"},
      {{false, true}, "WiFi · Opus · out CABLE Input @ 48000 Hz · AGC"},
      {{true, true}, "WiFi · Opus · out CABLE Input @ 48000 Hz · NS · AGC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(false, false, "CABLE Input", 48000, c.voice), c.text);
  }
}

// The requested text may be a fragment in another case: "SPEAK" finds "Speakers", and the status
// shows the device's full name. The rate is the device's own, so "cable" reports 44100 and
// "studio" 48000.
TEST(Receiver, ReportsTheChosenDeviceByItsOwnNameAndRate) {
  struct Case {
    std::optional<std::string> device;
    bool pcm;
    const char* status;
  } cases[] = {
      {std::nullopt, false, "WiFi · Opus · out CABLE Input @ 44100 Hz"},
      {"", false, "WiFi · Opus · out CABLE Input @ 44100 Hz"},
      {"cable", true, "WiFi · PCM · out CABLE Input @ 44100 Hz"},
      {"SPEAK", false, "WiFi · Opus · out Speakers @ 48000 Hz"},
      {"studio", true, "WiFi · PCM · out Studio @ 48000 Hz"},
  };
  for (const Case& c : cases) {
    // A new World for each case keeps the events of earlier cases out of the count below.
    World world;
    ReceiverConfig config = wifi_config(0, c.device);
    config.pcm = c.pcm;
    auto receiver = world.start(config);
    ASSERT_TRUE(world.events.recorder->wait_for(EventSink::kStatus));
    // Destroyed before counting, so that a second status sent by the run would show up in the
    // count.
    receiver.reset();
    const auto status = world.events.recorder->named(EventSink::kStatus);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].payload, c.status);
  }
}

// The missing name affects only the text: the run still starts, and the rate of 32000 still comes
// from the device's configuration.
TEST(Receiver, ADeviceWhoseNameCannotBeReadShowsAQuestionMark) {
  World world;
  world.audio->default_key = "nameless";
  auto receiver = world.start(wifi_config(0));
  ASSERT_TRUE(world.events.recorder->wait_for(EventSink::kStatus));
  EXPECT_EQ(world.events.recorder->named(EventSink::kStatus)[0].payload,
            "WiFi · Opus · out ? @ 32000 Hz");
}

// The cases follow the steps of opening a device: finding it, reading its configuration, building
// the stream and playing it. In each one start itself succeeds, and the failure arrives as an
// event from the run.
TEST(Receiver, FailuresBeforePlaybackEndTheRunWithTheirTextAndNoStatus) {
  struct Case {
    const char* what;
    std::function<void(FakeAudioState&)> arrange;
    std::optional<std::string> device;
    std::string error;
  } cases[] = {
      {"no such device", [](FakeAudioState&) {}, "Foo", "no output device matching 'Foo'"},
      {"no default device", [](FakeAudioState& s) { s.default_key.reset(); }, std::nullopt,
       "no default output device"},
      {"enumeration fails",
       [](FakeAudioState& s) { s.enumerate_error = "A backend-specific error has occurred: gone"; },
       "cable", "A backend-specific error has occurred: gone"},
      {"unplayable format", [](FakeAudioState&) {}, "old 64",
       "unsupported output sample format: F64"},
      {"configuration unreadable",
       [](FakeAudioState& s) { s.devices[1].config = make_error(std::string(kDeviceGoneText)); },
       "cable", std::string(kDeviceGoneText)},
      {"stream cannot be built",
       [](FakeAudioState& s) {
         s.build_error = "The requested stream configuration is not supported by the device.";
       },
       std::nullopt, "The requested stream configuration is not supported by the device."},
      {"stream cannot play",
       [](FakeAudioState& s) {
         // Here the stream has already been built when playing fails, so the check for zero living
         // streams shows that it was released again.
         s.play_error = "the device associated with the stream is no longer available";
       },
       std::nullopt, "the device associated with the stream is no longer available"},
  };
  for (const Case& c : cases) {
    World world;
    // Must come before the start, because the run may open the device at once.
    c.arrange(*world.audio);
    auto receiver = world.start(wifi_config(0, c.device));
    ASSERT_TRUE(world.events.recorder->wait_for(EventSink::kError)) << c.what;
    // Stopping first makes the recording final. One event in total means neither a status nor a
    // closing zero level accompanied the error.
    receiver->stop();
    const auto events = world.events.recorder->events();
    ASSERT_EQ(events.size(), 1u) << c.what;
    EXPECT_EQ(events[0].name, EventSink::kError) << c.what;
    EXPECT_EQ(events[0].payload, c.error) << c.what;
    EXPECT_EQ(world.streams_alive(), 0) << c.what;
  }
}

TEST(Receiver, APortHeldElsewhereFailsAfterTheStatus) {
  World world;
  const std::uint16_t port = free_udp_port();
  auto first = world.start(wifi_config(port));
  ASSERT_TRUE(world.events.recorder->wait_for(EventSink::kStatus));
  // The status comes before the transport binds: wait until the first run
  // really holds the port, or the second could take it first.
  ASSERT_TRUE(wait_udp_port_in_use(port));

  // A separate World gives the second run its own recorder, so the first run's status cannot be
  // mistaken for it.
  World second_world;
  auto second = second_world.start(wifi_config(port));
  ASSERT_TRUE(second_world.events.recorder->wait_for(EventSink::kError));
  second->stop();
  EXPECT_EQ(names(second_world.events.recorder->events()),
            (std::vector<std::string>{"receiver-status", "receiver-error"}));
  // 98 is Linux's number for an address in use, so this text belongs to that platform.
  EXPECT_EQ(second_world.events.recorder->named(EventSink::kError)[0].payload,
            "Address already in use (os error 98)");
  EXPECT_EQ(second_world.streams_alive(), 0);
}

// Sends `frame` to the port every 20 ms until a level event with `level`
// has arrived (the first one needs 50 ms of run time) or 10 s have passed.
// Sends frames numbered from `first` on (each number once: a repeated
// number is a duplicate, which the receiver drops) until a level is reported.
bool send_until_level(EventRecorder& recorder, std::uint16_t port,
                      const std::function<Bytes(std::uint32_t seq)>& frame_numbered, float level,
                      std::uint32_t first = 1) {
  UdpSender phone;
  // Looks through the whole recording, including events from before this call. A caller that wants
  // to see a new level must therefore choose one that has not been reported yet.
  const auto heard = [&](const std::vector<RecordedEvent>& events) {
    for (const RecordedEvent& e : events) {
      if (e.name == EventSink::kLevel && e.payload == json_float(level)) return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (std::uint32_t seq = first; std::chrono::steady_clock::now() < deadline; ++seq) {
    phone.send(port, frame_numbered(seq));
    // The wait also sets the pace: if the level has not come after 20 ms, the next frame goes out.
    if (recorder.wait_until(heard, 20ms)) return true;
  }
  return false;
}

// "studio" is chosen because pull() reads only F32 callbacks, and its single channel gives one
// output value per sample, so blocks can be compared directly.
TEST(Receiver, PlaysWhatArrivesAndEndsAStopWithOneLevelZero) {
  World world;
  const std::uint16_t port = free_udp_port();
  ReceiverConfig config = wifi_config(port, "studio");
  config.pcm = true;
  config.latency_ms = 1;  // 48 samples at 48 kHz
  auto receiver = world.start(config);
  ASSERT_TRUE(receiver);

  std::vector<std::int16_t> pattern(48);
  std::vector<float> expected(48);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Gives 48 different values from -12000 up to 47 * 512 - 12000 = 12064, all within 16 bits, so
    // a shifted or repeated block does not match. Dividing by 32768, a power of two, is exact in a
    // float, which allows the comparison with ==.
    pattern[i] = static_cast<std::int16_t>(static_cast<int>(i) * 512 - 12000);
    expected[i] = static_cast<float>(pattern[i]) / 32768.0f;
  }
  UdpSender phone;
  bool played = false;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (std::uint32_t seq = 0; !played && std::chrono::steady_clock::now() < deadline; ++seq) {
    phone.send(port, make_frame(seq, pcm_payload(pattern)));
    std::this_thread::sleep_for(10ms);
    // A pull may come before the frame has arrived or may hold only part of it, so the loop
    // repeats until one block matches in full.
    played = world.pull(48) == expected;
  }
  ASSERT_TRUE(played) << "the frames never reached the device";
  // The level expected is the largest magnitude in the block. The last sample decides it: 12064 /
  // 32768 is about 0.368, just above the first sample's 12000 / 32768.
  float peak = 0.0f;
  for (float v : expected) peak = std::max(peak, std::fabs(v));
  ASSERT_TRUE(send_until_level(
      *world.events.recorder, port,
      [&](std::uint32_t seq) { return make_frame(seq, pcm_payload(pattern)); }, peak, 0));

  const std::size_t before_stop = world.events.recorder->events().size();
  receiver->stop();
  receiver->stop();  // a second stop does nothing more
  const auto events = world.events.recorder->events();
  // Counted after both stops, so a second zero level from the repeated call would fail here.
  ASSERT_EQ(events.size(), before_stop + 1);
  EXPECT_TRUE(is_final_level(events.back()));
  EXPECT_EQ(world.events.recorder->named(EventSink::kStatus).size(), 1u);
  EXPECT_EQ(world.streams_alive(), 0);
  EXPECT_EQ(*world.advertised, std::vector<std::uint16_t>{port});
}

// There is deliberately no wait between the two calls: a stop that overtakes the worker must not
// swallow the status.
TEST(Receiver, AStopRightAfterStartStillReportsTheStatusThenLevelZero) {
  World world;
  auto receiver = world.start(wifi_config(0));
  receiver->stop();
  const auto events = world.events.recorder->events();
  ASSERT_EQ(names(events), (std::vector<std::string>{"receiver-status", "receiver-level"}));
  EXPECT_TRUE(is_final_level(events[1]));
}

// The error has already ended this run, so neither the stop nor the destructor may add a closing
// level. The one-second limit catches a stop that waits for something that will not come.
TEST(Receiver, StoppingAnEndedRunSendsNothing) {
  World world;
  auto receiver = world.start(wifi_config(0, "Foo"));
  ASSERT_TRUE(world.events.recorder->wait_for(EventSink::kError));
  const auto before = std::chrono::steady_clock::now();
  receiver->stop();
  receiver.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_EQ(world.events.recorder->events().size(), 1u);
}

TEST(Receiver, ARestartOnTheSamePortBindsAndReceives) {
  World world;
  const std::uint16_t port = free_udp_port();
  ReceiverConfig config = wifi_config(port);
  config.pcm = true;
  auto receiver = world.start(config);
  ASSERT_TRUE(world.events.recorder->wait_for(EventSink::kStatus));
  // As the start command does: stop and destroy the old run, then start.
  receiver->stop();
  receiver.reset();
  receiver = world.start(config);
  ASSERT_TRUE(receiver);

  // 24576 / 32768 is exactly 0.75, the level waited for below.
  const std::vector<std::int16_t> loud = {24576};
  EXPECT_TRUE(send_until_level(
      *world.events.recorder, port,
      [&](std::uint32_t seq) { return make_frame(seq, pcm_payload(loud)); }, 0.75f));
  EXPECT_TRUE(world.events.recorder->named(EventSink::kError).empty());
  // Both runs share one recorder, so there is one status from each.
  EXPECT_EQ(world.events.recorder->named(EventSink::kStatus).size(), 2u);
}

TEST(Receiver, WithPairingOnlySealedFramesArePlayed) {
  World world;
  const std::uint16_t port = free_udp_port();
  ReceiverConfig config = wifi_config(port);
  config.pcm = true;
  config.secure = true;
  auto receiver = world.start(config);
  ASSERT_TRUE(receiver);

  // Sent before the worker exists, by the start itself.
  const auto pairing = world.events.recorder->named(EventSink::kPairing);
  ASSERT_EQ(pairing.size(), 1u);
  const std::string link = pairing[0].payload.at("link").get<std::string>();
  // rfind with position 0 tests for a prefix. The address in the link is the one returned by the
  // host_address fake, and the key follows the prefix.
  EXPECT_EQ(link.rfind("quorvel://pair?h=127.0.0.1&p=" + std::to_string(port) + "&k=", 0), 0u)
      << link;
  EXPECT_FALSE(pairing[0].payload.at("svg").get<std::string>().empty());
  const auto key = testing::key_from_link(link);
  ASSERT_TRUE(key.has_value()) << link;

  // Plain frames, louder than the sealed ones, must never count.
  UdpSender phone;
  const std::vector<std::int16_t> loud = {29491};  // 0.9
  const std::vector<std::int16_t> half = {16384};  // 0.5
  // The plain frame takes number 1 and the sealed ones start at 2, so no sealed frame can be
  // dropped as a duplicate of a plain one.
  const auto plain = make_frame(1, pcm_payload(loud));
  for (int i = 0; i < 5; ++i) phone.send(port, plain);
  const auto sealed = [&](std::uint32_t seq) {
    // The low byte of the frame number goes into the nonce, so consecutive frames are sealed under
    // different nonces.
    return testing::seal(*key, testing::SealNonce{1, 2, static_cast<std::uint8_t>(seq)},
                         make_frame(seq, pcm_payload(half)));
  };
  ASSERT_TRUE(send_until_level(*world.events.recorder, port, sealed, 0.5f, 2));
  // Sent again once sealed frames are playing, to show that an accepted sealed frame does not open
  // the way for plain ones.
  for (int i = 0; i < 5; ++i) phone.send(port, plain);
  receiver->stop();
  // A plain frame that got through would report about 0.9. The closing zero level passes this
  // check as well.
  for (const RecordedEvent& e : world.events.recorder->named(EventSink::kLevel)) {
    EXPECT_LE(e.payload.get<double>(), 0.5) << "an unsealed frame was played";
  }
}

TEST(Receiver, WithoutPairingThereIsNoPairingEvent) {
  World world;
  auto receiver = world.start(wifi_config(0));
  receiver->stop();
  EXPECT_TRUE(world.events.recorder->named(EventSink::kPairing).empty());
}

// Waits for the run's end as reported to on_ended, and what was true then.
struct EndWatch {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<bool> ok;
  std::size_t events_before_end = 0;
  // -1 means the end was not reported, which a real count of zero cannot be confused with.
  int streams_alive_at_end = -1;

  // The callback keeps references to this object and to the World, so both must outlive the run;
  // tests declare them before the receiver.
  std::function<void(bool)> callback(World& world) {
    return [this, &world](bool run_ok) {
      // Both counts are taken before locking the mutex, so it is not held while the recorder and
      // the audio state take their own locks.
      const std::size_t events = world.events.recorder->events().size();
      const int streams = world.streams_alive();
      std::lock_guard lock(mutex);
      ok = run_ok;
      events_before_end = events;
      streams_alive_at_end = streams;
      ended.notify_all();
    };
  }
  bool wait() {
    std::unique_lock lock(mutex);
    // The predicate makes this return at once if the end was reported before the wait began. False
    // means 10 s passed without it.
    return ended.wait_for(lock, 10s, [&] { return ok.has_value(); });
  }
};

TEST(Receiver, AUsbPhoneThatClosesIsWaitedForAndHeardAgain) {
  World world;
  EndWatch end;
  const std::uint16_t port = free_tcp_port();
  ReceiverConfig config = wifi_config(port);
  config.usb = true;
  config.pcm = true;
  // Called directly because World::start passes no end callback.
  auto started = Receiver::start(world.events.sink, config, world.services(), end.callback(world));
  ASSERT_TRUE(started.ok());
  auto receiver = std::move(started).value();

  const std::string waiting =
      "USB · waiting for phone on tcp " + std::to_string(port) + " (adb reverse) ...";
  const std::string gone = "USB · phone gone · " + waiting;
  // Builds a waiter for a text to have been recorded at least the given number of times. The text
  // is captured by value because the waiter outlives this call's parameter. Whole payloads are
  // compared, so the "phone gone" status, which contains the waiting text, does not count as a
  // waiting one.
  const auto count_of = [&](const std::string& text) {
    return [&world, text](std::size_t times) {
      return world.events.recorder->wait_until([&](const std::vector<RecordedEvent>& events) {
        return static_cast<std::size_t>(std::count_if(
                   events.begin(), events.end(),
                   [&](const RecordedEvent& e) { return e.payload == text; })) >= times;
      });
    };
  };
  const auto waited = count_of(waiting);
  const auto left = count_of(gone);
  ASSERT_TRUE(waited(1));

  // Two visits of the phone at two levels; the numbering goes on, as it does
  // when the phone's socket drops and the app opens a new one.
  std::uint32_t seq = 1;
  // The levels differ because the recording is cumulative: a repeated 0.5 would be satisfied by
  // the first visit's event.
  for (const float level : {0.5f, 0.25f}) {
    SCOPED_TRACE(level);
    TcpClient phone(port);
    ASSERT_TRUE(phone.valid());
    // Negative samples, -16384 and then -8192, show that the level is a magnitude and comes out
    // positive.
    const std::vector<std::int16_t> samples = {static_cast<std::int16_t>(-32768 * level)};
    const auto heard = [level](const std::vector<RecordedEvent>& events) {
      for (const RecordedEvent& e : events) {
        if (e.name == EventSink::kLevel && e.payload == json_float(level)) return true;
      }
      return false;
    };
    bool got_level = false;
    // At most 500 waits of 20 ms, about 10 s.
    for (int i = 0; i < 500 && !got_level; ++i) {
      ASSERT_TRUE(phone.send_record(make_frame(seq++, pcm_payload(samples))));
      got_level = world.events.recorder->wait_until(heard, 20ms);
    }
    ASSERT_TRUE(got_level);
    phone.close();
    // The count includes earlier visits, hence 1 and then 2. Waiting here lets the run notice the
    // departure before the next connection is made.
    ASSERT_TRUE(left(level == 0.5f ? 1 : 2));
  }

  // The run goes on after each departure until it is stopped.
  {
    // The callback writes these fields from the run's side, so they are read under the lock until
    // the end is known.
    std::lock_guard lock(end.mutex);
    EXPECT_FALSE(end.ok.has_value());
  }
  receiver->stop();
  ASSERT_TRUE(end.wait());
  EXPECT_TRUE(*end.ok);
  EXPECT_EQ(end.streams_alive_at_end, 0) << "everything is released before the end is reported";
  const auto events = world.events.recorder->events();
  // Equal counts mean that no event followed the report of the end.
  EXPECT_EQ(end.events_before_end, events.size());
  std::vector<std::string> statuses;
  for (const RecordedEvent& e : world.events.recorder->named(EventSink::kStatus)) {
    statuses.push_back(e.payload);
  }
  // The waiting text appears by itself once; after a departure it comes as part of the "phone
  // gone" status.
  EXPECT_EQ(statuses, (std::vector<std::string>{"USB · PCM · out CABLE Input @ 44100 Hz", waiting,
                                                "USB · phone connected", gone,
                                                "USB · phone connected", gone}));
  EXPECT_TRUE(is_final_level(events.back()));
  EXPECT_TRUE(world.events.recorder->named(EventSink::kError).empty());
  EXPECT_TRUE(world.advertised->empty()) << "no announcement over USB";
  // Set up once for both visits, removed at the stop.
  const auto adb_calls = world.adb->calls();
  const std::string forward = "tcp:" + std::to_string(port);
  ASSERT_GE(adb_calls.size(), 2u);
  // Counts the set-up commands by their ending, whatever adb options come before it. Exactly one
  // for two visits shows that a reconnect does not set up the forward again.
  EXPECT_EQ(std::count_if(adb_calls.begin(), adb_calls.end(),
                          [&](const std::string& call) {
                            return call.ends_with(" reverse " + forward + " " + forward);
                          }),
            1);
  EXPECT_TRUE(adb_calls.back().ends_with(" reverse --remove " + forward)) << adb_calls.back();
}

TEST(Receiver, AFailedRunReportsItsEndAfterTheErrorAndTheRelease) {
  World world;
  EndWatch end;
  // Port 0 lets the system pick a free port, which port() then reports. The socket stays bound
  // until the test ends, so the receiver's own bind must fail.
  const testing::BoundUdpSocket holder(0);
  ASSERT_TRUE(holder.valid());
  auto started = Receiver::start(world.events.sink, wifi_config(holder.port()), world.services(),
                                 end.callback(world));
  ASSERT_TRUE(started.ok());
  ASSERT_TRUE(end.wait());
  EXPECT_FALSE(*end.ok);
  EXPECT_EQ(end.streams_alive_at_end, 0);
  EXPECT_EQ(names(world.events.recorder->events()),
            (std::vector<std::string>{"receiver-status", "receiver-error"}));
  // Both events, the error included, were already recorded when the end was reported.
  EXPECT_EQ(end.events_before_end, 2u);
}

// One log of what happens to the run's audio objects and events, in order.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

class LoggingListener : public EventListener {
 public:
  explicit LoggingListener(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  bool deliver(std::string_view name, const nlohmann::json& payload) override {
    // dump() writes JSON, so a text payload appears in quotes and a zero level as 0.0; the
    // expected lines below are spelled the same way.
    log_->add(std::string(name) + " " + payload.dump());
    return true;
  }

 private:
  std::shared_ptr<Log> log_;
};

class LoggingStream : public OutputStream {
 public:
  LoggingStream(std::unique_ptr<OutputStream> inner, std::shared_ptr<Log> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  ~LoggingStream() override {
    // Released by hand before logging. Left to the automatic member destruction, the inner stream
    // would go only after the line had been written, and the log would give the wrong order.
    inner_.reset();
    log_->add("stream released");
  }
  Status play() override {
    log_->add("stream playing");
    return inner_->play();
  }

 private:
  std::unique_ptr<OutputStream> inner_;
  std::shared_ptr<Log> log_;
};

class LoggingHost : public FakeAudioHost {
 public:
  LoggingHost(std::shared_ptr<FakeAudioState> state, std::shared_ptr<Log> log)
      : FakeAudioHost(std::move(state)), log_(std::move(log)) {}
  ~LoggingHost() override { log_->add("device released"); }
  Result<std::unique_ptr<OutputStream>> build_output_stream(const AudioDevice& device,
                                                            const StreamConfig& config,
                                                            DataCallback data, ErrorCallback error,
                                                            DelayCallback delay = {}) override {
    // Building through the base class keeps the fake's stream count and its arranged errors
    // working; a failed build is passed on without a wrapper.
    auto built = FakeAudioHost::build_output_stream(device, config, std::move(data),
                                                    std::move(error), std::move(delay));
    if (!built) return built;
    return std::unique_ptr<OutputStream>(
        std::make_unique<LoggingStream>(std::move(built).value(), log_));
  }

 private:
  std::shared_ptr<Log> log_;
};

// The two endings differ in where the last event falls: a stop sends its zero level before the
// release, while a failure reports its error after it.
TEST(Receiver, ReleasesTheStreamBeforeTheDeviceAndReportsAfterwards) {
  struct Case {
    const char* what;
    bool hold_port;
    std::vector<std::string> tail;
  } cases[] = {
      {"stopped", false, {"receiver-level 0.0", "stream released", "device released"}},
      {"failed",
       true,
       {"stream released", "device released",
        "receiver-error \"Address already in use (os error 98)\""}},
  };
  for (const Case& c : cases) {
    World world;
    auto log = std::make_shared<Log>();
    ReceiverServices services = world.services();
    services.audio = [state = world.audio, log] {
      return std::make_unique<LoggingHost>(state, log);
    };
    const EventSink sink(std::make_shared<LoggingListener>(log));
    // Bound in both cases, but only the failing one asks for its port.
    const testing::BoundUdpSocket holder(0);
    auto started = Receiver::start(sink, wifi_config(c.hold_port ? holder.port() : 0), services);
    ASSERT_TRUE(started.ok());
    auto receiver = std::move(started).value();
    // Stopping waits for the worker, failed or not: the log is complete then.
    receiver->stop();
    const auto lines = log->get();
    // Two opening lines plus a tail of three need at least five. This keeps the tail from
    // overlapping the opening lines and the iterator arithmetic below within the vector.
    ASSERT_GE(lines.size(), 2 + c.tail.size()) << c.what;
    EXPECT_EQ(lines[0], "stream playing") << c.what;
    EXPECT_EQ(lines[1].rfind("receiver-status ", 0), 0u) << c.what;
    // Compares only the end of the log, so lines between the status and the tail do not matter.
    EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(c.tail.size()), lines.end()),
              c.tail)
        << c.what;
  }
}

}  // namespace
}  // namespace quorvel
