/*
 * Checks how output devices are listed, looked up by name and asked for their stream
 * configuration, using a fake host in place of real audio hardware. The fixture and the host share
 * one state object, so a test arranges its situation by editing the device list, the default key
 * or the enumeration error and then calls the function under test on the host. Chosen devices are
 * compared by key, since names may repeat or be unreadable. A last test checks the Unicode
 * lower-casing on its own.
 */
#include "receiver/output_devices.h"

#include <gtest/gtest.h>

#include "support/fake_audio_host.h"

namespace quorvel {
namespace {

using testing::FakeAudioHost;
using testing::FakeAudioState;
using testing::FakeDevice;

class OutputDevices : public ::testing::Test {
 protected:
  OutputDevices() : state_(std::make_shared<FakeAudioState>()), host_(state_) {
    // The order matters: 'usb' stands before 'spk' so that a name contained in both picks the
    // earlier one, and 'broken' has no readable name.
    state_->devices = {
        {"usb", "Speakers (USB)"}, {"spk", "Speakers"},
        {"broken", std::nullopt},  {"cable", "CABLE Input (VB-Audio Virtual Cable)"},
        {"greek", "ΣΟΦΟΣ Mic"},    {"turkish", "İstanbul Out"},
    };
    state_->default_key = "spk";
  }
  std::shared_ptr<FakeAudioState> state_;
  FakeAudioHost host_;
};

TEST_F(OutputDevices, ListsReadableNamesInOrder) {
  EXPECT_EQ(list_output_devices(host_),
            (std::vector<std::string>{"Speakers (USB)", "Speakers",
                                      "CABLE Input (VB-Audio Virtual Cable)", "ΣΟΦΟΣ Mic",
                                      "İstanbul Out"}));
}

TEST_F(OutputDevices, ListingKeepsDuplicates) {
  state_->devices = {{"a", "Same"}, {"b", "Same"}};
  EXPECT_EQ(list_output_devices(host_), (std::vector<std::string>{"Same", "Same"}));
}

TEST_F(OutputDevices, FailedEnumerationListsNothing) {
  state_->enumerate_error = "A backend-specific error has occurred: Connection refused";
  EXPECT_TRUE(list_output_devices(host_).empty());
}

TEST_F(OutputDevices, ChoosesByContainmentIgnoringCaseInEnumerationOrder) {
  struct Case {
    std::optional<std::string> wanted;
    const char* key;
  } cases[] = {
      {std::nullopt, "spk"},     {"", "spk"},
      {"Speakers", "usb"},  // an earlier device containing the name wins
      {"speakers (usb)", "usb"}, {"cable input", "cable"},
      {"VB-AUDIO", "cable"},     {"σοφος", "greek"},  // full Unicode lower-casing, not only A-Z
      {"istanbul", nullptr},  // İ lower-cases to i + combining dot, not to plain i
      {"i̇stanbul", "turkish"},
  };
  for (const Case& c : cases) {
    // An absent or empty name selects the default device; otherwise letter case is ignored, so
    // 'cable input' finds 'CABLE Input (VB-Audio Virtual Cable)'.
    auto device = find_output_device(host_, c.wanted);
    const std::string label = c.wanted.value_or("<absent>");
    if (c.key == nullptr) {
      EXPECT_FALSE(device.ok()) << label;
      continue;
    }
    ASSERT_TRUE(device.ok()) << label << ": " << device.error();
    EXPECT_EQ(device->key, c.key) << label;
  }
}

TEST_F(OutputDevices, ErrorTexts) {
  auto missing = find_output_device(host_, std::string("Foo"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "no output device matching 'Foo'");

  state_->default_key.reset();
  auto no_default = find_output_device(host_, std::nullopt);
  ASSERT_FALSE(no_default.ok());
  EXPECT_EQ(no_default.error(), "no default output device");

  // The default key is still unset here, so the absent name also shows that the enumeration error
  // is reported in preference to the missing default.
  state_->enumerate_error = "A backend-specific error has occurred: Connection refused";
  for (const auto& wanted :
       {std::optional<std::string>("Speakers"), std::optional<std::string>()}) {
    auto failed = find_output_device(host_, wanted);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), *state_->enumerate_error);
  }
}

TEST_F(OutputDevices, UnreadableNameIsNeverChosenByNameButCanBeTheDefault) {
  state_->devices = {{"broken", std::nullopt}};
  state_->default_key = "broken";
  // 'o' occurs in the key 'broken', so a lookup that fell back from the missing name to the key
  // would be noticed here.
  EXPECT_FALSE(find_output_device(host_, std::string("o")).ok());
  auto device = find_output_device(host_, std::nullopt);
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->key, "broken");
}

TEST_F(OutputDevices, ConfigurationIsTheDevicesDefault) {
  // The third field holds either the device's default configuration or the error that asking for
  // it gives.
  state_->devices = {{"cable", "CABLE Input", DeviceConfig{2, 44100, SampleFormat::I16}},
                     {"gone", "Gone", make_error(std::string(kDeviceGoneText))}};
  auto config = output_stream_config(host_, AudioDevice{"cable"});
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->stream.channels, 2);
  EXPECT_EQ(config->stream.sample_rate, 44100u);
  EXPECT_EQ(config->format, SampleFormat::I16);

  auto gone = output_stream_config(host_, AudioDevice{"gone"});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), kDeviceGoneText);
}

TEST(UnicodeLower, FollowsFullMappings) {
  EXPECT_EQ(unicode_lower("ÀÉÎ ABC"), "àéî abc");
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(unicode_lower("İ"), "i̇");
  EXPECT_EQ(unicode_lower("\xff"), "\xef\xbf\xbd");  // invalid UTF-8 becomes U+FFFD
}

}  // namespace
}  // namespace quorvel
