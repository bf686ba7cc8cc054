#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_args.h"
#include "host/commands.h"
#include "host/headless.h"
#include "support/event_recorder.h"
#include "support/fake_audio_host.h"
#include "support/loopback.h"

namespace quorvel {
namespace {

using nlohmann::json;
using testing::BoundUdpSocket;
using testing::FakeAudioHost;
using testing::FakeAudioState;
using testing::FakeDevice;
using testing::RecordingSink;

// The host's surroundings: a fake sound card, no announcement, and a count
// of runs that have ended.
struct Host {
  // The handler is already built when this body runs, because members are initialised first. The
  // device still reaches it, since the audio factory shares this same state object.
  Host() {
    audio->devices = {
        FakeDevice{"cable", "CABLE Input", DeviceConfig{2, 48000, SampleFormat::F32}}};
    audio->default_key = "cable";
  }

  HostServices services() {
    HostServices s;
    s.receiver.audio = [state = audio] { return std::make_unique<FakeAudioHost>(state); };
    s.receiver.processes = make_system_process_runner();
    s.receiver.advertise = [this](std::uint16_t) -> std::unique_ptr<MdnsResponder> {
      if (advertise_throws) throw std::runtime_error("announcement exploded");
      return nullptr;
    };
    s.receiver.host_address = [](bool) { return std::string("127.0.0.1"); };
    s.list_devices = [] { return std::vector<std::string>{"Speakers", "CABLE Input"}; };
    s.install_cable = [this](const EventSink&) -> Status {
      if (install_error.empty()) return {};
      return make_error(install_error);
    };
    s.on_run_ended = [this](bool) { ++runs_ended; };
    return s;
  }

  // For names the handler must know. A declined name is recorded as a failure and turned into an
  // error result, so the test can go on without reading an empty optional.
  CommandResult call(std::string_view name, const json& args = json::object()) {
    auto outcome = commands.handle(name, args, events.sink);
    EXPECT_TRUE(outcome.has_value()) << name;
    return outcome ? std::move(*outcome) : CommandResult(make_error("declined"));
  }

  std::shared_ptr<FakeAudioState> audio = std::make_shared<FakeAudioState>();
  std::atomic<bool> advertise_throws = false;
  std::string install_error;
  std::atomic<int> runs_ended = 0;
  RecordingSink events;
  // Must stay the last member: its initialiser calls services(), which uses the members above, and
  // being destroyed first it is gone before the state its callbacks touch.
  CommandHandler commands{services()};
};

// A complete set of valid arguments, for tests to spoil one key at a time. A null device means the
// default one.
json start_args(std::uint16_t port) {
  return {{"device", nullptr}, {"port", port}, {"latencyMs", 40},
          {"pcm", false},      {"usb", false}, {"secure", false}};
}

std::string rejection(const CommandResult& result) {
  return result.ok() ? "(resolved with " + result.value().dump() + ")" : result.error();
}

TEST(StartReceiverArguments, EachBadValueNamesItsArgument) {
  const std::string prefix = "invalid args `";
  struct Case {
    const char* key;
    json value;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"port", nullptr,
       "port` for command `start_receiver`: expected an integer from 1 to 65535, got null"},
      {"port", 70000,
       "port` for command `start_receiver`: expected an integer from 1 to 65535, got 70000"},
      {"port", "47801",
       "port` for command `start_receiver`: expected an integer from 1 to 65535, got the string "
       "\"47801\""},
      {"port", 1.5,
       "port` for command `start_receiver`: expected an integer from 1 to 65535, got 1.5"},
      {"latencyMs", -1,
       "latencyMs` for command `start_receiver`: expected an integer from 10 to 2000, got -1"},
      {"pcm", "true",
       "pcm` for command `start_receiver`: expected a boolean, got the string \"true\""},
      {"usb", nullptr, "usb` for command `start_receiver`: expected a boolean, got null"},
      {"secure", 1, "secure` for command `start_receiver`: expected a boolean, got 1"},
      {"device", 5, "device` for command `start_receiver`: expected a string or null, got 5"},
      {"device", json::array(),
       "device` for command `start_receiver`: expected a string or null, got an array"},
      // JavaScript numbers have no integer type: a whole float is a whole number.
      {"latencyMs", 40.0, ""},
      {"device", "", ""},
  };
  Host host;
  const std::uint16_t port = testing::free_udp_port();
  for (const Case& c : cases) {
    json args = start_args(port);
    args[c.key] = c.value;
    const CommandResult result = host.call("start_receiver", args);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.ok()) << c.key << "=" << c.value.dump() << ": " << rejection(result);
    } else {
      EXPECT_EQ(rejection(result), prefix + c.expected) << c.key << "=" << c.value.dump();
    }
  }
  EXPECT_TRUE(host.call("stop_receiver").ok());
}

// Only numbers a run can work with start one: port 0 would bind a port of
// the system's choosing and announce 0, a latency under 10 ms cuts back
// nearly every packet, and a huge one reserves gigabytes for the queue.
TEST(StartReceiverArguments, PortAndLatencyOnlyWithinTheirWorkingRanges) {
  const std::string port_range =
      "invalid args `port` for command `start_receiver`: expected an integer from 1 to 65535, got ";
  const std::string latency_range =
      "invalid args `latencyMs` for command `start_receiver`: expected an integer from 10 to "
      "2000, got ";
  struct Case {
    const char* key;
    json value;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"port", 0, port_range + "0"},
      {"port", 0.0, port_range + "0.0"},
      {"latencyMs", 0, latency_range + "0"},
      {"latencyMs", 9, latency_range + "9"},
      {"latencyMs", 9.0, latency_range + "9.0"},
      {"latencyMs", 10, ""},
      {"latencyMs", 2000, ""},
      {"latencyMs", 2000.0, ""},
      {"latencyMs", 2001, latency_range + "2001"},
      {"latencyMs", 4294967295u, latency_range + "4294967295"},
      {"latencyMs", 4294967296.0, latency_range + "4294967296.0"},
  };
  Host host;
  const std::uint16_t port = testing::free_udp_port();
  for (const Case& c : cases) {
    json args = start_args(port);
    args[c.key] = c.value;
    const CommandResult result = host.call("start_receiver", args);
    if (c.expected.empty()) {
      EXPECT_TRUE(result.ok()) << c.key << "=" << c.value.dump() << ": " << rejection(result);
    } else {
      EXPECT_EQ(rejection(result), c.expected) << c.key << "=" << c.value.dump();
    }
  }
  EXPECT_TRUE(host.call("stop_receiver").ok());
}

// Headless mode reads its flags by type only and leaves the ranges to the
// start command, so a flag out of range fails the start with the same text.
TEST(StartReceiverArguments, HeadlessFlagsMeetTheSameRanges) {
  struct Case {
    std::vector<std::string_view> flags;
    std::string expected;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"--port", "0"},
       "invalid args `port` for command `start_receiver`: expected an integer "
       "from 1 to 65535, got 0"},
      {{"--latency-ms", "0"},
       "invalid args `latencyMs` for command `start_receiver`: expected an "
       "integer from 10 to 2000, got 0"},
      {{"--latency-ms", "4294967295"},
       "invalid args `latencyMs` for command `start_receiver`: "
       "expected an integer from 10 to 2000, got 4294967295"},
      {{"--latency-ms", "10"}, ""},
      {{"--latency-ms", "2000"}, ""},
  };
  Host host;
  const std::string port = std::to_string(testing::free_udp_port());
  for (const Case& c : cases) {
    std::vector<std::string_view> flags = {"--port", port};
    flags.insert(flags.end(), c.flags.begin(), c.flags.end());  // a later --port wins
    const auto config = parse_headless_arguments(flags);
    ASSERT_TRUE(config.has_value()) << ::testing::PrintToString(c.flags);
    const CommandResult result = host.call("start_receiver", start_arguments(*config));
    if (c.expected.empty()) {
      EXPECT_TRUE(result.ok()) << ::testing::PrintToString(c.flags) << ": " << rejection(result);
    } else {
      EXPECT_EQ(rejection(result), c.expected) << ::testing::PrintToString(c.flags);
    }
  }
  EXPECT_TRUE(host.call("stop_receiver").ok());
}

// The clean-up switches came after the other three: a screen that sends
// neither starts as before, and the run names the ones that are on.
TEST(StartReceiverArguments, CleanUpSwitchesAreOptionalAndReachTheRun) {
  struct Case {
    json denoise;  // a discarded value: the key is left out
    json agc;
    std::string expected;  // the status's end, or the rejection
  };
  const json absent = json::value_t::discarded;
  const std::vector<Case> cases = {
      {absent, absent, "48000 Hz"},
      {nullptr, nullptr, "48000 Hz"},
      {false, false, "48000 Hz"},
      {true, absent, "48000 Hz · NS"},
      {absent, true, "48000 Hz · AGC"},
      {true, true, "48000 Hz · NS · AGC"},
      {"true", absent,
       "invalid args `denoise` for command `start_receiver`: expected a boolean or null, got "
       "the string \"true\""},
      {absent, 1,
       "invalid args `agc` for command `start_receiver`: expected a boolean or null, got 1"},
  };
  const std::uint16_t port = testing::free_udp_port();
  for (const Case& c : cases) {
    Host host;
    json args = start_args(port);
    if (!c.denoise.is_discarded()) args["denoise"] = c.denoise;
    if (!c.agc.is_discarded()) args["agc"] = c.agc;
    const CommandResult result = host.call("start_receiver", args);
    if (c.expected.starts_with("invalid")) {
      EXPECT_EQ(rejection(result), c.expected);
      continue;
    }
    ASSERT_TRUE(result.ok()) << rejection(result);
    ASSERT_TRUE(host.events.recorder->wait_for(EventSink::kStatus));
    const std::string status =
        host.events.recorder->named(EventSink::kStatus).back().payload.get<std::string>();
    EXPECT_TRUE(status.ends_with(" @ " + c.expected)) << status;
    EXPECT_TRUE(host.call("stop_receiver").ok());
  }
}

// The browser phone came later still: absent is off, and its one rule
// (WiFi only) reaches the screen as the start's rejection.
TEST(StartReceiverArguments, BrowserPhoneIsOptionalAndRefusedOnUsb) {
  const std::uint16_t port = testing::free_udp_port();
  const struct {
    json browser_phone;
    bool usb;
    std::string rejection;  // empty: the start is taken
  } cases[] = {
      {nullptr, false, ""},
      {false, true, ""},
      {true, true, "the browser phone works over WiFi only: switch off \"USB cable\""},
      {"yes", false,
       "invalid args `browserPhone` for command `start_receiver`: expected a boolean or null, "
       "got the string \"yes\""},
  };
  for (const auto& c : cases) {
    Host host;
    json args = start_args(port);
    args["usb"] = c.usb;
    if (!c.browser_phone.is_null()) args["browserPhone"] = c.browser_phone;
    const CommandResult result = host.call("start_receiver", args);
    if (c.rejection.empty()) {
      EXPECT_TRUE(result.ok()) << rejection(result);
    } else {
      EXPECT_EQ(rejection(result), c.rejection);
    }
    EXPECT_TRUE(host.call("stop_receiver").ok());
  }
}

TEST(StartReceiverArguments, AbsentKeysAndOrder) {
  Host host;
  const std::uint16_t port = testing::free_udp_port();
  // No device at all is the default device.
  json args = start_args(port);
  args.erase("device");
  EXPECT_TRUE(host.call("start_receiver", args).ok());
  // The first failing argument in decoding order decides the text.
  json two_bad = start_args(port);
  two_bad["secure"] = "yes";
  two_bad["port"] = -5;
  EXPECT_EQ(rejection(host.call("start_receiver", two_bad)).substr(0, 20), "invalid args `port` ");
  // An absent port is null, and a call without an object fails on the first key.
  EXPECT_EQ(rejection(host.call("start_receiver", json::object())),
            "invalid args `port` for command `start_receiver`: expected an integer from 1 to "
            "65535, got null");
  EXPECT_EQ(
      rejection(host.call("start_receiver", json::array({1}))),
      "invalid args `device` for command `start_receiver`: expected the arguments as an object, "
      "got an array");
  // None of the rejected calls stopped the receiver of the first.
  EXPECT_EQ(host.runs_ended, 0);
  EXPECT_TRUE(host.call("stop_receiver").ok());
  EXPECT_EQ(host.runs_ended, 1);
}

TEST(Commands, SimpleCommandsAndUnknownNames) {
  Host host;
  EXPECT_EQ(host.call("app_version").value(), "0.1.2");
  // Two plain strings in braces make a JSON array, not a key and its value.
  EXPECT_EQ(host.call("list_output_devices").value(), json({"Speakers", "CABLE Input"}));
  EXPECT_EQ(host.call("install_vbcable").value(), nullptr);
  host.install_error = "Permission denied (os error 13)";
  EXPECT_EQ(rejection(host.call("install_vbcable")), "Permission denied (os error 13)");
  // Calls the handler directly, because call() would count a declined name as a failure. Names are
  // matched exactly, case included, and an unknown one gives no result at all rather than an
  // error.
  EXPECT_FALSE(host.commands.handle("start", json::object(), host.events.sink).has_value());
  EXPECT_FALSE(host.commands.handle("App_Version", nullptr, host.events.sink).has_value());
  EXPECT_EQ(CommandHandler::unknown_command_text("start"), "command `start` not found");
}

// Stopping is harmless when idle: it resolves to null, reports no ended run and emits no event.
TEST(ReceiverSlotCommands, StopWithNothingRunningResolvesNull) {
  Host host;
  const CommandResult stopped = host.call("stop_receiver");
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value(), nullptr);
  EXPECT_EQ(host.runs_ended, 0);
  EXPECT_TRUE(host.events.recorder->events().empty());
}

TEST(ReceiverSlotCommands, AStartWhileRunningStopsTheOldRunBeforeTheNewBinds) {
  Host host;
  const std::uint16_t port = testing::free_udp_port();
  ASSERT_TRUE(host.call("start_receiver", start_args(port)).ok());
  ASSERT_TRUE(testing::wait_udp_port_in_use(port));
  // Same port: it only binds if the first run let go of it first.
  ASSERT_TRUE(host.call("start_receiver", start_args(port)).ok());
  EXPECT_EQ(host.runs_ended, 1);
  // Status events may arrive after the command has returned, so the test waits until both runs
  // have reported instead of counting at once.
  ASSERT_TRUE(host.events.recorder->wait_until([](const auto& events) {
    int statuses = 0;
    for (const auto& e : events) statuses += e.name == EventSink::kStatus;
    return statuses == 2;
  }));
  ASSERT_TRUE(testing::wait_udp_port_in_use(port));
  EXPECT_TRUE(host.events.recorder->named(EventSink::kError).empty());
  ASSERT_TRUE(host.call("stop_receiver").ok());
  EXPECT_EQ(host.runs_ended, 2);
  // The port can be bound again as soon as the stop has returned, so stopping waits for the run to
  // let go of it.
  EXPECT_TRUE(BoundUdpSocket(port).valid());
}

// The exception is thrown while the slot is being changed. It comes back as the command's error
// text, and from then on the slot refuses every start, even once the cause is gone.
TEST(ReceiverSlotCommands, AFailureInsideTheLockBreaksTheSlotForGood) {
  Host host;
  const std::uint16_t port = testing::free_udp_port();
  ASSERT_TRUE(host.call("start_receiver", start_args(port)).ok());
  ASSERT_TRUE(testing::wait_udp_port_in_use(port));

  host.advertise_throws = true;
  EXPECT_EQ(rejection(host.call("start_receiver", start_args(port))), "announcement exploded");
  EXPECT_TRUE(host.commands.slot().broken());
  // The old run was stopped before the failure, and nothing runs now.
  EXPECT_EQ(host.runs_ended, 1);
  EXPECT_TRUE(BoundUdpSocket(port).valid());

  host.advertise_throws = false;
  EXPECT_EQ(rejection(host.call("start_receiver", start_args(port))),
            "poisoned lock: another task failed inside");
  // A broken slot still answers a stop with null, as an idle one does, and no further run is
  // counted as ended.
  const CommandResult stopped = host.call("stop_receiver");
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value(), nullptr);
  // Argument errors still come first: they are decoded before the lock.
  EXPECT_EQ(rejection(host.call("start_receiver", json::object())).substr(0, 19),
            "invalid args `port`");
  EXPECT_EQ(host.runs_ended, 1);
}

// What a reloaded screen is told: the held run's last status, its pairing
// code and its error, until a stop or the next start takes it out.
TEST(ReceiverState, ReportsTheHeldRunUntilItIsTakenOut) {
  Host host;
  const json nothing = {{"running", false},
                        {"status", nullptr},
                        {"error", nullptr},
                        {"pairing", nullptr},
                        {"hint", nullptr}};
  EXPECT_EQ(host.call("receiver_state").value(), nothing);

  json args = start_args(testing::free_udp_port());
  args["secure"] = true;
  ASSERT_TRUE(host.call("start_receiver", args).ok());
  ASSERT_TRUE(host.events.recorder->wait_for(EventSink::kStatus));
  const json running = host.call("receiver_state").value();
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["status"], host.events.recorder->named(EventSink::kStatus).back().payload);
  EXPECT_EQ(running["pairing"], host.events.recorder->named(EventSink::kPairing).back().payload);
  EXPECT_EQ(running["error"], nullptr);
  EXPECT_EQ(running["pairing"]["link"].get<std::string>().rfind("quorvel://pair?h=", 0), 0u);

  // A run that ends on an error stays held, and says so.
  args["device"] = "No Such Device";
  args["secure"] = false;
  ASSERT_TRUE(host.call("start_receiver", args).ok());
  ASSERT_TRUE(host.events.recorder->wait_for(EventSink::kError));
  const json failed = host.call("receiver_state").value();
  EXPECT_EQ(failed["running"], true);
  EXPECT_EQ(failed["error"], host.events.recorder->named(EventSink::kError).back().payload);
  EXPECT_EQ(failed["pairing"], nullptr) << "the last run's code belongs to that run";

  ASSERT_TRUE(host.call("stop_receiver").ok());
  EXPECT_EQ(host.call("receiver_state").value(), nothing);
}

// A reloaded screen shows the hint the run shows now: the last one, none
// once a "clear" came.
TEST(ReceiverState, KeepsTheHintShownNow) {
  RecordingSink screen;
  RunRecord record(screen.sink);
  EXPECT_EQ(record.snapshot()["hint"], nullptr);
  const json waiting = {{"code", "waiting"}, {"text", "Waiting for the phone"}};
  const json wrong = {{"code", "wrong-key"}, {"text", "Packets from"}, {"source", "10.0.0.2"}};
  for (const json& hint : {waiting, wrong}) {
    record.deliver(EventSink::kHint, hint);
    EXPECT_EQ(record.snapshot()["hint"], hint);
  }
  record.deliver(EventSink::kHint, {{"code", "clear"}, {"text", ""}});
  EXPECT_EQ(record.snapshot()["hint"], nullptr);
  EXPECT_EQ(screen.recorder->named(EventSink::kHint).size(), 3u) << "each passes on unchanged";
}

// Strings come out quoted and escaped as in JSON, so the string "5" cannot be mistaken for the
// number; objects are only named by kind.
TEST(CommandArgsDescription, ValuesReadAsInTheirJson) {
  EXPECT_EQ(describe_json(nullptr), "null");
  EXPECT_EQ(describe_json(true), "true");
  EXPECT_EQ(describe_json("a\"b"), "the string \"a\\\"b\"");
  EXPECT_EQ(describe_json(json::object()), "an object");
  EXPECT_EQ(describe_json(-3), "-3");
}

}  // namespace
}  // namespace quorvel
