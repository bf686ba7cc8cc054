// Output devices on the real test server: listing, choosing, defaults and
// configurations, as the server itself (through pactl) describes them.
#include <gtest/gtest.h>
#include <pulse/error.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_host.h"
#include "platform/audio/pulse_audio_host.h"
#include "receiver/output_devices.h"
#include "receiver/output_stream.h"
#include "receiver/playout_buffer.h"
#include "support/pulse_server.h"

namespace quorvel {
namespace {

using testing::pactl;
using testing::pactl_json;
using testing::ScopedNullSink;

using PulseDevices = testing::PulseServerTest;

// One sink as pactl reports it. The tests compare name with AudioDevice::key and description with
// the name shown to the user.
struct ServerSink {
  std::string name;
  std::string description;
};

// The independent view of the server that the host's listing is checked against. A failed pactl
// call records a test failure and returns an empty list, because ASSERT macros cannot be used in a
// function that returns a value. Callers must therefore check for an empty list themselves.
std::vector<ServerSink> server_sinks() {
  std::vector<ServerSink> sinks;
  auto listed = pactl_json("list sinks");
  EXPECT_TRUE(listed.ok()) << listed.error();
  if (!listed) return sinks;
  for (const auto& sink : *listed) {
    sinks.push_back(
        {sink.at("name").get<std::string>(), sink.at("description").get<std::string>()});
  }
  return sinks;
}

// The sinks scripts/pulse-server.sh creates, in its order.
const std::vector<ServerSink> kFixtureSinks = {
    {"speakers_usb", "Speakers (USB)"}, {"speakers", "Speakers"}, {"cable_input", "CABLE Input"},
    {"studio_float", "Studio Float"},   {"pro_32", "Pro 32"},
};

TEST_F(PulseDevices, ListsTheServersSinksInItsOrder) {
  const std::vector<ServerSink> expected = server_sinks();
  // Stops here if pactl gave nothing, since two empty lists would pass the comparisons that
  // follow.
  ASSERT_FALSE(expected.empty());

  auto devices = host_->output_devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  std::vector<std::string> keys;
  for (const AudioDevice& device : *devices) keys.push_back(device.key);
  std::vector<std::string> expected_keys, expected_names;
  for (const ServerSink& sink : expected) {
    expected_keys.push_back(sink.name);
    expected_names.push_back(sink.description);
  }
  // Comparing whole vectors checks the order and the number of sinks as well as their names.
  EXPECT_EQ(keys, expected_keys);
  EXPECT_EQ(list_output_devices(*host_), expected_names);

  // The fixture's sinks keep their relative order (other sinks may exist).
  std::size_t next = 0;
  // Walks the list once and moves next on only when the awaited fixture name turns up. With an
  // extra sink between "Speakers" and "CABLE Input", next waits at 2 and then becomes 3. If those
  // two were swapped, "CABLE Input" would pass by while "Speakers" is awaited, and next would end
  // at 2 instead of 5.
  for (const std::string& name : list_output_devices(*host_)) {
    if (next < kFixtureSinks.size() && name == kFixtureSinks[next].description) ++next;
  }
  EXPECT_EQ(next, kFixtureSinks.size()) << "fixture sinks missing or out of order";
}

TEST_F(PulseDevices, ChoosesTheFirstSinkWhoseNameContainsTheWantedText) {
  struct Case {
    std::string wanted;
    std::string key;
  };
  // "Speakers" is the full name of the second fixture sink, yet the expected key is speakers_usb:
  // an exact match gets no preference over an earlier sink that merely contains the text.
  const Case cases[] = {
      {"CABLE Input", "cable_input"},      // full name
      {"cable input", "cable_input"},      // other letter case
      {"cAbLe", "cable_input"},            // partial, mixed case
      {"Speakers", "speakers_usb"},        // an earlier sink contains it
      {"SPEAKERS (usb)", "speakers_usb"},  //
      {"studio", "studio_float"},          //
      {"Pro 32", "pro_32"},                // listed even though unplayable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wanted);
    auto device = find_output_device(*host_, c.wanted);
    ASSERT_TRUE(device.ok()) << device.error();
    EXPECT_EQ(device->key, c.key);
  }
  // The message must quote the wanted text in its own letter case, even though matching ignores
  // case.
  auto missing = find_output_device(*host_, std::string("Foo Bar"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no output device matching 'Foo Bar'");
}

TEST_F(PulseDevices, DefaultDeviceIsTheServersDefaultSinkAndFollowsIt) {
  auto server_default = pactl("get-default-sink");
  ASSERT_TRUE(server_default.ok()) << server_default.error();
  // Trailing newlines are stripped from pactl's output, because the text is compared with device
  // keys and is also pasted into the command that restores the default.
  std::string expected = *server_default;
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  EXPECT_EQ(expected, "cable_input");  // as the fixture sets it

  for (const std::optional<std::string>& wanted :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto device = find_output_device(*host_, wanted);
    ASSERT_TRUE(device.ok()) << device.error();
    EXPECT_EQ(device->key, expected);
  }

  // Asked afresh: a change on the server shows at once, on the same host.
  ASSERT_TRUE(pactl("set-default-sink studio_float").ok());
  // Only stored for now. A failing ASSERT leaves the test at once, so checking before the next
  // line could leave studio_float as the default for later tests.
  const auto changed = host_->default_output_device();
  ASSERT_TRUE(pactl("set-default-sink " + expected).ok());
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->key, "studio_float");
  // The restored default must be visible too, so the host follows changes in both directions.
  EXPECT_EQ(host_->default_output_device(), AudioDevice{expected});
}

TEST_F(PulseDevices, SeesSinksAddedAndRemovedAfterItWasCreated) {
  auto before = host_->output_devices();
  ASSERT_TRUE(before.ok()) << before.error();
  {
    // The sink lives only as long as this block, so leaving the block is what removes it before
    // the final listing.
    auto sink = ScopedNullSink::load("quorvel_late", "s16le", 48000, 2);
    ASSERT_TRUE(sink.ok()) << sink.error();
    auto during = host_->output_devices();
    ASSERT_TRUE(during.ok()) << during.error();
    // Fatal on purpose: back() on the next line needs a list that is not empty, and it is the new
    // sink only if exactly one was added.
    ASSERT_EQ(during->size(), before->size() + 1);
    EXPECT_EQ(during->back().key, sink->name());
  }
  auto after = host_->output_devices();
  ASSERT_TRUE(after.ok()) << after.error();
  // Compares the full lists, so the remaining devices must also have kept their order.
  EXPECT_EQ(*after, *before);
}

TEST_F(PulseDevices, DefaultConfigurationIsTheSinksOwnFormat) {
  struct Case {
    std::string key;
    DeviceConfig config;
  };
  // The cases differ in channels, rate and format: cable_input runs at 44100 Hz and studio_float
  // is mono. An answer fixed at 2 channels and 48000 Hz would fail on both.
  const Case cases[] = {
      {"speakers_usb", {2, 48000, SampleFormat::I16}},
      {"speakers", {2, 48000, SampleFormat::I16}},
      {"cable_input", {2, 44100, SampleFormat::I16}},
      {"studio_float", {1, 48000, SampleFormat::F32}},
      {"pro_32", {2, 48000, SampleFormat::I32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto config = output_stream_config(*host_, AudioDevice{c.key});
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->stream.channels, c.config.channels);
    EXPECT_EQ(config->stream.sample_rate, c.config.sample_rate);
    EXPECT_EQ(config->format, c.config.format);
  }
}

TEST_F(PulseDevices, AThirtyTwoBitSinkIsPlayedInFloat) {
  auto device = find_output_device(*host_, std::string("Pro 32"));
  ASSERT_TRUE(device.ok()) << device.error();
  auto config = output_stream_config(*host_, *device);
  ASSERT_TRUE(config.ok()) << config.error();
  // The configuration still reports the sink's own 32-bit format, so choosing another sample type
  // for playing is left to open_output_stream, which receives this config unchanged.
  EXPECT_EQ(config->format, SampleFormat::I32);
  auto buffer = PlayoutBuffer::create(40, config->stream.sample_rate);
  auto stream = open_output_stream(*host_, *device, *config, buffer);
  ASSERT_TRUE(stream.ok()) << stream.error();
  // Checks that such a stream opens and starts. What the sink then plays is not compared here.
  EXPECT_TRUE((*stream)->play().ok());
}

TEST_F(PulseDevices, EverySampleFormatOfTheServerHasAName) {
  struct Case {
    std::string format;
    SampleFormat expected;
  };
  // SampleFormat carries no byte order, so the le and be variants of a format share one value.
  // Packed s24 and s24-32, which keeps 24 bits in a 32-bit word, both read as I24.
  const Case cases[] = {
      {"u8", SampleFormat::U8},         {"alaw", SampleFormat::ALaw},
      {"ulaw", SampleFormat::ULaw},     {"s16le", SampleFormat::I16},
      {"s16be", SampleFormat::I16},     {"float32le", SampleFormat::F32},
      {"float32be", SampleFormat::F32}, {"s32le", SampleFormat::I32},
      {"s32be", SampleFormat::I32},     {"s24le", SampleFormat::I24},
      {"s24be", SampleFormat::I24},     {"s24-32le", SampleFormat::I24},
      {"s24-32be", SampleFormat::I24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // Three channels at 22050 Hz match none of the fixture's sinks, so the right answer can only
    // come from this one. The sink is released at the end of each pass, which lets the next format
    // reuse the name.
    auto sink = ScopedNullSink::load("quorvel_format", c.format, 22050, 3);
    ASSERT_TRUE(sink.ok()) << sink.error();
    auto config = host_->default_output_config(AudioDevice{sink->name()});
    ASSERT_TRUE(config.ok()) << config.error();
    EXPECT_EQ(config->format, c.expected);
    EXPECT_EQ(config->channels, 3);
    EXPECT_EQ(config->sample_rate, 22050u);
  }
}

TEST_F(PulseDevices, AMissingSinkReadsAsGone) {
  // The key is made up instead of taken from a listing, so each call has to discover for itself
  // that the sink does not exist.
  const AudioDevice missing{"quorvel_no_such_sink"};
  auto name = host_->device_name(missing);
  ASSERT_FALSE(name.ok());
  EXPECT_EQ(name.error(), kDeviceGoneText);
  auto config = host_->default_output_config(missing);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error(), kDeviceGoneText);
  auto stream = host_->build_output_stream(
      missing, StreamConfig{2, 48000}, [](std::span<float>) {}, [](const std::string&) {});
  // The missing sink must show up in the result of the build itself; the error callback passed
  // above ignores its text.
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), kDeviceGoneText);

  // An empty key must not fall through to the server's default sink.
  const AudioDevice empty{""};
  EXPECT_EQ(host_->device_name(empty).error(), kDeviceGoneText);
  EXPECT_EQ(host_->default_output_config(empty).error(), kDeviceGoneText);
  EXPECT_EQ(
      host_
          ->build_output_stream(
              empty, StreamConfig{2, 44100}, [](std::span<float>) {}, [](const std::string&) {})
          .error(),
      kDeviceGoneText);
}

TEST_F(PulseDevices, StreamConfigurationsTheServerCannotTakeAreRefused) {
  // Each entry spoils one field and keeps the other ordinary: no channels, one more than
  // PulseAudio's limit of 32, a rate of zero, and a rate far above what the server accepts. The
  // device exists, so only the configuration can be the cause.
  const StreamConfig configs[] = {{0, 48000}, {33, 48000}, {2, 0}, {2, 100000000}};
  for (const StreamConfig& config : configs) {
    SCOPED_TRACE(std::to_string(config.channels) + " ch " + std::to_string(config.sample_rate));
    auto stream = host_->build_output_stream(
        AudioDevice{"cable_input"}, config, [](std::span<std::int16_t>) {},
        [](const std::string&) {});
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), "The requested stream configuration is not supported by the device.");
  }
}

TEST_F(PulseDevices, WithoutAServerEveryCallFailsWithTheServersTextAndLaterReconnects) {
  // The expected text is put together from the backend prefix, the no-server text and libpulse's
  // own wording for a refused connection, so it follows the library's message.
  const std::string refused = std::string(kBackendErrorPrefix) + std::string(kNoServerText) + " (" +
                              pa_strerror(PA_ERR_CONNECTIONREFUSED) + ")";
  // A separate host, so the fixture's host_ is not involved in the failed connections. It is
  // declared outside the block because the same object has to recover afterwards.
  auto host = make_system_audio_host();
  {
    // libpulse takes the server address from PULSE_SERVER. The override ends with this block,
    // which makes the real server reachable again.
    testing::ScopedEnvironment server("PULSE_SERVER", "unix:/nonexistent/quorvel-no-server/native");
    auto devices = host->output_devices();
    ASSERT_FALSE(devices.ok());
    EXPECT_EQ(devices.error(), refused);
    // cable_input does exist on the test server, so an error here can only stem from the
    // connection, and it must not be reported as a missing device.
    EXPECT_EQ(host->device_name(AudioDevice{"cable_input"}).error(), refused);
    EXPECT_EQ(host->default_output_config(AudioDevice{"cable_input"}).error(), refused);
    // An optional has no room for an error text, so a lost server looks the same as having no
    // default device. The name list on the next line likewise just comes back empty.
    EXPECT_EQ(host->default_output_device(), std::nullopt);
    EXPECT_TRUE(list_output_devices(*host).empty());
    // The server's error must come through unchanged instead of turning into "no output device
    // matching 'cable'", both with a wanted name and without one.
    EXPECT_EQ(find_output_device(*host, std::string("cable")).error(), refused);
    EXPECT_EQ(find_output_device(*host, std::nullopt).error(), refused);
    EXPECT_EQ(host->build_output_stream(
                      AudioDevice{"cable_input"}, StreamConfig{2, 44100}, [](std::span<float>) {},
                      [](const std::string&) {})
                  .error(),
              refused);
  }
  // The same host object connects once the server is reachable again.
  auto devices = host->output_devices();
  // Success here shows that the earlier failures were not kept in the host.
  ASSERT_TRUE(devices.ok()) << devices.error();
  EXPECT_FALSE(devices->empty());
}

}  // namespace
}  // namespace quorvel
