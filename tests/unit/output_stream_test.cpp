/*
 * Checks how an output stream connects a playout buffer to an audio device, without a real device.
 * The tests open streams through open_output_stream on a fake host, which keeps the configuration
 * and callbacks it was given in a state shared with the test. Where samples or errors matter, the
 * test plays the audio backend: it calls the stored callback itself and looks at the samples or
 * text that result.
 */
#include "receiver/output_stream.h"

#include <gtest/gtest.h>

#include "support/fake_audio_host.h"

namespace quorvel {
namespace {

using testing::FakeAudioHost;
using testing::FakeAudioState;

class OutputStreamTest : public ::testing::Test {
 protected:
  OutputStreamTest() : state_(std::make_shared<FakeAudioState>()), host_(state_) {
    state_->devices = {{"dev", "Device"}};
  }
  Result<std::unique_ptr<OutputStream>> open(SampleFormat format, std::uint16_t channels,
                                             std::shared_ptr<PlayoutBuffer> buffer) {
    return open_output_stream(host_, AudioDevice{"dev"}, OutputConfig{{channels, 48000}, format},
                              std::move(buffer));
  }
  // Declared before host_ because members are initialised in this order and host_ is built from
  // it.
  std::shared_ptr<FakeAudioState> state_;
  FakeAudioHost host_;
};

TEST_F(OutputStreamTest, RejectsFormatsItCannotPlayByName) {
  struct Case {
    SampleFormat format;
    const char* name;
  } cases[] = {{SampleFormat::U8, "U8"},   {SampleFormat::F64, "F64"}, {SampleFormat::I8, "I8"},
               {SampleFormat::I64, "I64"}, {SampleFormat::U32, "U32"}, {SampleFormat::U64, "U64"}};
  for (const Case& c : cases) {
    auto stream = open(c.format, 2, PlayoutBuffer::create(40, 48000));
    ASSERT_FALSE(stream.ok());
    EXPECT_EQ(stream.error(), std::string("unsupported output sample format: ") + c.name);
  }
  // The refusal has to come before a stream is built on the host.
  EXPECT_EQ(state_->streams_built, 0);
}

TEST_F(OutputStreamTest, SignedTwentyFourAndThirtyTwoBitDevicesAreFedFloat) {
  for (const SampleFormat format : {SampleFormat::I24, SampleFormat::I32}) {
    auto buffer = PlayoutBuffer::create(0, 48000);
    auto stream = open(format, 2, buffer);
    ASSERT_TRUE(stream.ok()) << stream.error();
    buffer->push_samples(std::vector<float>{1.5f});
    // The callback's element type shows which format the device was asked for; with another type
    // this is null. 1.5 must arrive unclipped, and the one mono sample goes to both channels.
    auto* fill = std::get_if<std::function<void(std::span<float>)>>(&state_->data);
    ASSERT_NE(fill, nullptr);
    std::vector<float> out(2);
    (*fill)(out);
    EXPECT_EQ(out, (std::vector<float>{1.5f, 1.5f})) << sample_format_name(format);
  }
}

TEST_F(OutputStreamTest, DataCallbackFillsFromTheBufferInTheDevicesFormat) {
  auto buffer = PlayoutBuffer::create(0, 48000);
  auto stream = open(SampleFormat::U16, 2, buffer);
  ASSERT_TRUE(stream.ok());
  EXPECT_EQ(state_->last_config.channels, 2);
  EXPECT_EQ(state_->last_config.sample_rate, 48000u);
  buffer->push_samples(std::vector<float>{1.0f, -1.0f});
  auto* fill = std::get_if<std::function<void(std::span<std::uint16_t>)>>(&state_->data);
  ASSERT_NE(fill, nullptr);
  std::vector<std::uint16_t> out(6);
  (*fill)(out);
  // Three stereo frames are asked for but two samples were pushed. 1.0 maps to 65535 and -1.0 to
  // 0, each copied to both channels, and the missing third frame is silence, which is the midpoint
  // 32768 in unsigned samples, not 0.
  EXPECT_EQ(out, (std::vector<std::uint16_t>{65535, 65535, 0, 0, 32768, 32768}));
}

TEST_F(OutputStreamTest, ReleasingTheStreamReleasesTheCallbacksBufferHandle) {
  auto buffer = PlayoutBuffer::create(40, 48000);
  auto stream = open(SampleFormat::F32, 1, buffer);
  ASSERT_TRUE(stream.ok());
  EXPECT_GT(buffer.use_count(), 1);  // the data and delay callbacks hold it
  // Destroys the stream while the Result around it lives on. A callback left behind would keep the
  // buffer alive.
  stream.value().reset();
  EXPECT_EQ(buffer.use_count(), 1);
}

TEST_F(OutputStreamTest, BuildFailureGivesTheBackendsText) {
  state_->build_error = "The requested stream configuration is not supported by the device.";
  auto stream = open(SampleFormat::I16, 2, PlayoutBuffer::create(40, 48000));
  ASSERT_FALSE(stream.ok());
  EXPECT_EQ(stream.error(), *state_->build_error);
}

TEST_F(OutputStreamTest, ErrorWhilePlayingWritesOneStderrLine) {
  auto stream = open(SampleFormat::F32, 1, PlayoutBuffer::create(40, 48000));
  ASSERT_TRUE(stream.ok());
  ::testing::internal::CaptureStderr();
  state_->error(std::string(kDeviceGoneText));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "stream error: The requested device is no longer available. For example, it has been "
            "unplugged.\n");
}

}  // namespace
}  // namespace quorvel
