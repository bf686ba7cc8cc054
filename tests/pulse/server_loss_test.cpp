// What streams and hosts do when their server goes away: a private server
// is started for the purpose and stopped under a playing stream.
#include <gtest/gtest.h>
#include <pulse/def.h>
#include <pulse/error.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_host.h"
#include "support/pulse_server.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;

TEST(PulseServerLoss, APlayingStreamReportsTheLossAndTheHostReconnectsToTheNextServer) {
  ASSERT_TRUE(testing::pulse_server_configured()) << "PULSE_SERVER is not set";
  auto server = testing::ScopedPulseServer::start();
  ASSERT_TRUE(server.ok()) << server.error();
  // Set before any of our threads run; the host and its streams read it
  // when they connect.
  testing::ScopedEnvironment environment("PULSE_SERVER", (*server)->server());

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> errors;
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto host = make_system_audio_host();
  auto stream = host->build_output_stream(
      AudioDevice{"speakers"}, StreamConfig{2, 48000},
      [calls](std::span<std::int16_t> out) {
        std::fill(out.begin(), out.end(), std::int16_t{0});
        calls->fetch_add(1);
      },
      [&](const std::string& text) {
        std::lock_guard lock(mutex);
        errors.push_back(text);
        changed.notify_all();
      });
  ASSERT_TRUE(stream.ok()) << stream.error();
  ASSERT_TRUE((*stream)->play().ok());
  for (int i = 0; i < 200 && calls->load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(calls->load(), 0) << "the stream never asked for data";
  ASSERT_TRUE(host->output_devices().ok());

  ASSERT_TRUE((*server)->stop().ok());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !errors.empty(); })) << "no error reported";
  }
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(errors, std::vector<std::string>{std::string(kBackendErrorPrefix) +
                                               pa_strerror(PA_ERR_CONNECTIONTERMINATED)});
  }
  stream = make_error("released");

  // The host's own connection died with the server: it says so, and
  // connects again once there is a server.
  auto devices = host->output_devices();
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error().rfind(std::string(kBackendErrorPrefix), 0), 0u) << devices.error();
  auto next = testing::ScopedPulseServer::start();
  ASSERT_TRUE(next.ok()) << next.error();
  testing::ScopedEnvironment next_environment("PULSE_SERVER", (*next)->server());
  devices = host->output_devices();
  ASSERT_TRUE(devices.ok()) << devices.error();
  EXPECT_FALSE(devices->empty());
}

}  // namespace
}  // namespace quorvel
