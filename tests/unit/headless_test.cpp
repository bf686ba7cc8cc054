/*
 * Checks that command-line words become a ReceiverConfig, or no value when they are refused, and
 * that events become one line of JSON. The argument tests go through parse() and then hand some
 * configs to start_arguments() to check the keys built from them. The event tests compare the
 * whole string from event_line(), so key order and escaping count as well as content.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_sink.h"
#include "host/headless.h"

namespace quorvel {
namespace {

// Takes a vector so that tests can pass a braced list. The views point at string literals, which
// outlive the call.
std::optional<ReceiverConfig> parse(std::vector<std::string_view> args) {
  return parse_headless_arguments(args);
}

TEST(HeadlessArguments, DefaultsAndEveryOption) {
  const auto defaults = parse({});
  ASSERT_TRUE(defaults.has_value());
  EXPECT_FALSE(defaults->device.has_value());
  EXPECT_EQ(defaults->port, 47801);
  EXPECT_EQ(defaults->latency_ms, 40u);
  EXPECT_FALSE(defaults->pcm || defaults->usb || defaults->secure);
  EXPECT_FALSE(defaults->denoise || defaults->agc || defaults->browser_phone);
  EXPECT_EQ(start_arguments(*defaults)["browserPhone"], false);

  const auto all =
      parse({"--secure", "--device", "CABLE Input", "--port", "0", "--usb", "--latency-ms",
             "4294967295", "--agc", "--pcm", "--denoise", "--browser-phone"});
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->device, "CABLE Input");
  EXPECT_EQ(all->port, 0);
  EXPECT_EQ(all->latency_ms, 4294967295u);
  EXPECT_TRUE(all->pcm && all->usb && all->secure);
  EXPECT_TRUE(all->denoise && all->agc);
  EXPECT_EQ(start_arguments(*all)["denoise"], true);
  EXPECT_EQ(start_arguments(*all)["agc"], true);
  EXPECT_TRUE(all->browser_phone);
  EXPECT_EQ(start_arguments(*all)["browserPhone"], true);

  const auto empty_device = parse({"--device", ""});
  ASSERT_TRUE(empty_device.has_value());
  EXPECT_EQ(empty_device->device, "");
}

TEST(HeadlessArguments, RejectsWhatItDoesNotKnow) {
  // The numbers sit just past their ranges: 65536 is one over a 16-bit port, 4294967296 one over
  // 32 bits.
  const std::vector<std::vector<std::string_view>> bad = {
      {"--port"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "80x"},
      {"--port", ""},
      {"--port", "+80"},
      {"--latency-ms", "4294967296"},
      {"--latency-ms", "1.5"},
      {"--device"},
      {"--list-devices"},
      {"--pcm", "extra"},
      {"--PCM"},
      {"--noise"},
      {"--denoise", "on"},
  };
  for (const auto& args : bad)
    EXPECT_FALSE(parse(args).has_value()) << ::testing::PrintToString(args);
}

TEST(HeadlessEvents, OneLineOfJsonWithTextAsUtf8) {
  EXPECT_EQ(
      event_line(EventSink::kStatus, "WiFi · Opus · out CABLE Input @ 44100 Hz"),
      "{\"event\":\"receiver-status\",\"payload\":\"WiFi · Opus · out CABLE Input @ 44100 Hz\"}");
  // 0.6f widened to double is about 0.60000002, so the short 0.6 shows that json_float() drops the
  // float's rounding noise.
  EXPECT_EQ(event_line(EventSink::kLevel, json_float(0.6f)),
            "{\"event\":\"receiver-level\",\"payload\":0.6}");
  // Keys come out in alphabetical order, link before svg, although svg is given first.
  EXPECT_EQ(event_line(EventSink::kPairing, {{"svg", "<svg/>\n"}, {"link", "quorvel://pair?h=1"}}),
            "{\"event\":\"pairing\",\"payload\":{\"link\":\"quorvel://pair?h=1\",\"svg\":\"<svg/"
            ">\\n\"}}");
  // A device name that is not valid UTF-8 still gives a line.
  const std::string line = event_line(EventSink::kError, "bad \xFF name");
  EXPECT_EQ(line, "{\"event\":\"receiver-error\",\"payload\":\"bad \xEF\xBF\xBD name\"}");
}

}  // namespace
}  // namespace quorvel
