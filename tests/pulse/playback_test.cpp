// Output streams on the real test server: what is played comes out of the
// sink's monitor with the right values, nothing plays before play(), a sink
// that goes away is reported, and a destroyed stream is really gone.
#include <gtest/gtest.h>
#include <pulse/error.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_host.h"
#include "platform/audio/pulse_output_stream.h"
#include "receiver/output_devices.h"
#include "receiver/output_stream.h"
#include "receiver/playout_buffer.h"
#include "support/pulse_capture.h"
#include "support/pulse_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using testing::pactl;
using testing::pactl_json;
using testing::PulseCapture;
using testing::ScopedNullSink;

using PulsePlayback = testing::PulseServerTest;

// Collects what the error callback reports.
struct ErrorLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;

  ErrorCallback callback() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      texts.push_back(text);
      changed.notify_all();
    };
  }
  bool wait_for_one(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return !texts.empty(); });
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return texts;
  }
};

bool frame_is_silent(std::span<const float> samples, std::size_t frame, std::size_t channels) {
  for (std::size_t c = 0; c < channels; ++c) {
    if (samples[frame * channels + c] != 0.0f) return false;
  }
  return true;
}

// The non-silent frames of a capture, in order, must be exactly `expected`
// (one value per frame, the same on every channel). Silent frames are left
// out: the server fills an underrun with silence and then carries on.
::testing::AssertionResult played_exactly(std::span<const float> captured, std::size_t channels,
                                          const std::vector<float>& expected) {
  std::size_t next = 0;
  const std::size_t frames = captured.size() / channels;
  for (std::size_t f = 0; f < frames; ++f) {
    if (frame_is_silent(captured, f, channels)) continue;
    if (next == expected.size()) {
      return ::testing::AssertionFailure() << "unexpected sound after the whole signal, at frame "
                                           << f << ": " << captured[f * channels];
    }
    for (std::size_t c = 0; c < channels; ++c) {
      const float value = captured[f * channels + c];
      if (value != expected[next]) {
        return ::testing::AssertionFailure()
               << "signal value " << next << " (capture frame " << f << ", channel " << c << ") is "
               << value << ", expected " << expected[next];
      }
    }
    ++next;
  }
  if (next != expected.size()) {
    return ::testing::AssertionFailure()
           << "only " << next << " of " << expected.size() << " values arrived";
  }
  return ::testing::AssertionSuccess();
}

std::size_t sounding_frames(std::span<const float> captured, std::size_t channels) {
  std::size_t count = 0;
  for (std::size_t f = 0; f < captured.size() / channels; ++f) {
    if (!frame_is_silent(captured, f, channels)) ++count;
  }
  return count;
}

// How a case builds its stream from the buffer.
enum class Path { OpenOutputStream, UnsignedCallback };

struct PlaybackCase {
  std::string device;  // a name as the user would choose it
  std::string monitor;
  Path path;
  // Queued sample k; never 0.0, so that silence and signal stay apart.
  std::function<float(std::size_t)> signal;
  // What the sink's monitor gives back for a queued value.
  std::function<float(float)> heard;
};

// Sixteen-bit sinks keep whole multiples of 1/32768 exactly.
float sixteen_bit_ramp(std::size_t k) {
  return static_cast<float>(k % 32000 + 1) / 32768.0f;
}
float sixteen_bit_heard(float s) {
  const float scaled = std::clamp(s * 32768.0f, -32768.0f, 32767.0f);
  return static_cast<float>(static_cast<std::int16_t>(scaled)) / 32768.0f;
}
// Float sinks pass any value through, including ones no 16-bit sample holds.
float float_ramp(std::size_t k) {
  return 0.7f * static_cast<float>(k % 32000 + 1) / 32768.0f;
}
float unchanged(float s) {
  return s;
}

TEST_F(PulsePlayback, QueuedSamplesComeOutOfTheSinkOnlyAfterPlay) {
  const PlaybackCase cases[] = {
      {"CABLE Input", "cable_input.monitor", Path::OpenOutputStream, sixteen_bit_ramp,
       sixteen_bit_heard},
      {"studio float", "studio_float.monitor", Path::OpenOutputStream, float_ramp, unchanged},
      {"Speakers (USB)", "speakers_usb.monitor", Path::UnsignedCallback, sixteen_bit_ramp,
       sixteen_bit_heard},
  };
  for (const PlaybackCase& c : cases) {
    SCOPED_TRACE(c.device);
    auto device = find_output_device(*host_, c.device);
    ASSERT_TRUE(device.ok()) << device.error();
    auto config = output_stream_config(*host_, *device);
    ASSERT_TRUE(config.ok()) << config.error();
    const std::size_t channels = config->stream.channels;

    auto capture =
        PulseCapture::start(c.monitor, config->stream.sample_rate, config->stream.channels);
    ASSERT_TRUE(capture.ok()) << capture.error();

    auto buffer = PlayoutBuffer::create(250, config->stream.sample_rate);
    ErrorLog errors;
    Result<std::unique_ptr<OutputStream>> stream = make_error("not built");
    if (c.path == Path::OpenOutputStream) {
      stream = open_output_stream(*host_, *device, *config, buffer);
    } else {
      stream = host_->build_output_stream(
          *device, config->stream,
          [buffer, channels](std::span<std::uint16_t> out) { buffer->fill_frames(out, channels); },
          errors.callback());
    }
    ASSERT_TRUE(stream.ok()) << stream.error();

    std::vector<float> queued(buffer->target_samples());
    std::vector<float> expected(queued.size());
    for (std::size_t k = 0; k < queued.size(); ++k) {
      queued[k] = c.signal(k);
      expected[k] = c.heard(queued[k]);
    }
    buffer->push_samples(queued);

    // Built but not playing: the callback leaves the queue alone and the
    // sink hears nothing.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(buffer->queued(), queued.size());
    EXPECT_EQ(sounding_frames((*capture)->samples(), channels), 0u);

    ASSERT_TRUE((*stream)->play().ok());
    EXPECT_TRUE((*capture)->wait_until(
        [&](std::span<const float> s) { return sounding_frames(s, channels) >= expected.size(); },
        10s))
        << (*capture)->failure();
    EXPECT_TRUE(played_exactly((*capture)->samples(), channels, expected));
    EXPECT_EQ(buffer->queued(), 0u);

    // Released with the stream: the callback's handle on the buffer too.
    stream = make_error("released");
    EXPECT_EQ(buffer.use_count(), 1);
    EXPECT_TRUE(errors.snapshot().empty());
  }
}

TEST_F(PulsePlayback, NoCallbackRunsAfterTheStreamIsDestroyed) {
  auto token = std::make_shared<int>(0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto stream = host_->build_output_stream(
      AudioDevice{"speakers"}, StreamConfig{2, 48000},
      [token, calls](std::span<float> out) {
        std::fill(out.begin(), out.end(), 0.0f);
        calls->fetch_add(1);
      },
      [token](const std::string&) {});
  ASSERT_TRUE(stream.ok()) << stream.error();
  EXPECT_EQ(calls->load(), 0);  // silent until play
  ASSERT_TRUE((*stream)->play().ok());
  ASSERT_TRUE((*stream)->play().ok());  // a second start changes nothing
  for (int i = 0; i < 200 && calls->load() < 10; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(calls->load(), 10) << "the data callback is not being called";

  stream = make_error("released");
  const int after_destroy = calls->load();
  EXPECT_EQ(token.use_count(), 1);  // both callbacks were released
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls->load(), after_destroy);
}

// A stream on a sink the test can take away.
struct DoomedStream {
  ScopedNullSink sink;
  std::shared_ptr<PlayoutBuffer> buffer;
  ErrorLog errors;
  std::unique_ptr<OutputStream> stream;
};

std::unique_ptr<DoomedStream> doomed_stream(AudioHost& host) {
  auto sink = ScopedNullSink::load("quorvel_doomed", "s16le", 48000, 2);
  EXPECT_TRUE(sink.ok()) << sink.error();
  if (!sink) return nullptr;
  auto doomed = std::unique_ptr<DoomedStream>(new DoomedStream{std::move(*sink), {}, {}, {}});
  doomed->buffer = PlayoutBuffer::create(20, 48000);
  auto buffer = doomed->buffer;
  auto stream = host.build_output_stream(
      AudioDevice{doomed->sink.name()}, StreamConfig{2, 48000},
      [buffer](std::span<std::int16_t> out) { buffer->fill_frames(out, 2); },
      doomed->errors.callback());
  EXPECT_TRUE(stream.ok()) << stream.error();
  if (!stream) return nullptr;
  doomed->stream = std::move(*stream);
  return doomed;
}

TEST_F(PulsePlayback, ASinkUnloadedWhilePlayingIsReportedOnceAsGone) {
  auto doomed = doomed_stream(*host_);
  ASSERT_NE(doomed, nullptr);
  ASSERT_TRUE(doomed->stream->play().ok());
  doomed->buffer->push_samples(std::vector<float>(4800, 0.25f));
  for (int i = 0; i < 200 && doomed->buffer->queued() > 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(doomed->buffer->queued(), 0u) << "the stream never played";

  ASSERT_TRUE(doomed->sink.unload().ok());
  ASSERT_TRUE(doomed->errors.wait_for_one(5s)) << "no error reported";
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(doomed->errors.snapshot(), std::vector<std::string>{std::string(kDeviceGoneText)});

  doomed->stream.reset();
  EXPECT_EQ(doomed->buffer.use_count(), 1);
}

TEST_F(PulsePlayback, ASinkUnloadedBeforePlayMakesPlayFail) {
  auto doomed = doomed_stream(*host_);
  ASSERT_NE(doomed, nullptr);
  ASSERT_TRUE(doomed->sink.unload().ok());
  ASSERT_TRUE(doomed->errors.wait_for_one(5s)) << "no error reported";
  const Status played = doomed->stream->play();
  ASSERT_FALSE(played.ok());
  EXPECT_EQ(played.error(), "the device associated with the stream is no longer available");
  EXPECT_EQ(doomed->errors.snapshot(), std::vector<std::string>{std::string(kDeviceGoneText)});
  doomed->stream.reset();
  EXPECT_EQ(doomed->buffer.use_count(), 1);
}

TEST_F(PulsePlayback, AStreamKilledOnALiveSinkIsABackendError) {
  auto doomed = doomed_stream(*host_);
  ASSERT_NE(doomed, nullptr);
  ASSERT_TRUE(doomed->stream->play().ok());

  // Find our stream's sink input on the doomed sink and end it.
  auto sinks = pactl_json("list sinks");
  ASSERT_TRUE(sinks.ok()) << sinks.error();
  long sink_index = -1;
  for (const auto& sink : *sinks) {
    if (sink.at("name") == doomed->sink.name()) sink_index = sink.at("index").get<long>();
  }
  ASSERT_GE(sink_index, 0);
  auto inputs = pactl_json("list sink-inputs");
  ASSERT_TRUE(inputs.ok()) << inputs.error();
  long input_index = -1;
  for (const auto& input : *inputs) {
    if (input.at("sink").get<long>() == sink_index) input_index = input.at("index").get<long>();
  }
  ASSERT_GE(input_index, 0) << "no sink input on " << doomed->sink.name();
  const Status killed = testing::kill_sink_input(static_cast<std::uint32_t>(input_index));
  ASSERT_TRUE(killed.ok()) << killed.error();

  ASSERT_TRUE(doomed->errors.wait_for_one(5s)) << "no error reported";
  EXPECT_EQ(doomed->errors.snapshot(), std::vector<std::string>{std::string(kBackendErrorPrefix) +
                                                                pa_strerror(PA_ERR_KILLED)});
}

// The server keeps timing data for a playing stream and grants a buffer;
// what it makes of the ~20 ms target is printed for the record (the figures
// depend on the machine, so they are measured here, not asserted).
TEST_F(PulsePlayback, ReportsTheLatencyTheServerGives) {
  struct Case {
    std::string key;
    StreamConfig config;
    bool is_float;
  };
  const Case cases[] = {
      {"cable_input", {2, 44100}, false},
      {"studio_float", {1, 48000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto buffer = PlayoutBuffer::create(0, c.config.sample_rate);
    const std::size_t channels = c.config.channels;
    DataCallback data;
    if (c.is_float) {
      data = [buffer, channels](std::span<float> out) { buffer->fill_frames(out, channels); };
    } else {
      data = [buffer, channels](std::span<std::int16_t> out) {
        buffer->fill_frames(out, channels);
      };
    }
    auto stream = PulseOutputStream::build(AudioDevice{c.key}, c.config, std::move(data),
                                           [](const std::string&) {});
    ASSERT_TRUE(stream.ok()) << stream.error();
    ASSERT_TRUE((*stream)->play().ok());
    std::this_thread::sleep_for(1s);  // let the sink settle on its new latency
    std::vector<std::int64_t> latencies;
    PulseStreamTiming last;
    for (int i = 0; i < 50; ++i) {
      auto timing = (*stream)->timing();
      ASSERT_TRUE(timing.ok()) << timing.error();
      latencies.push_back(timing->latency.count());
      last = *timing;
      std::this_thread::sleep_for(20ms);
    }
    std::sort(latencies.begin(), latencies.end());
    EXPECT_GT(last.target_length.count(), 0);
    std::printf(
        "[latency] %s: stream latency min %.1f ms, median %.1f ms, max %.1f ms; "
        "granted target length %.1f ms, minimum request %.1f ms\n",
        c.key.c_str(), latencies.front() / 1000.0, latencies[latencies.size() / 2] / 1000.0,
        latencies.back() / 1000.0, last.target_length.count() / 1000.0,
        last.minimum_request.count() / 1000.0);
    RecordProperty(c.key + "_median_latency_us", std::to_string(latencies[latencies.size() / 2]));
  }
}

}  // namespace
}  // namespace quorvel
