// Start and stop through the command layer many times, in random order and
// timing, while a phone sends: WiFi, USB with a stand-in adb that answers at
// once or hangs until it is abandoned, sealed runs, starts while a run is
// going. Afterwards the process holds no more descriptors or threads than
// before, every stop has returned, and (under AddressSanitizer) nothing
// leaked. The slowest stop is printed. QUORVEL_STRESS_CYCLES sets the count
// (default 1000).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "host/commands.h"
#include "platform/os/process.h"
#include "platform/os/unique_fd.h"
#include "support/fake_audio_host.h"
#include "support/loopback.h"
#include "support/opus_packets.h"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// adb as the USB transport meets it: every call either succeeds at once or,
// while `hang` is set, blocks until the transport abandons it. The removal
// of the forwarding at a run's end always answers: its own time limit is a
// unit test's, and a third of the stops waiting it out made this one slow.
class StandInAdb : public ProcessRunner {
 public:
  std::atomic<bool> hang = false;

  Result<ProcessOutput> run(const std::string&, const std::vector<std::string>& args,
                            const std::function<bool()>& abandon) override {
    const bool removal = std::find(args.begin(), args.end(), "--remove") != args.end();
    if (!hang || removal) return ProcessOutput{};
    while (!(abandon && abandon())) std::this_thread::sleep_for(5ms);
    return make_error(std::string(kAbandonedText));
  }
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n - 1;  // the iterator's own
}

int threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Sends Opus frames to the UDP port at about 500 packets per second, and
// from time to time connects to the USB port and sends a few records.
class Phone {
 public:
  Phone(std::uint16_t udp_port, std::uint16_t tcp_port) {
    thread_ = std::thread([=, this] {
      testing::ToneEncoder encoder(960, 440.0, 0.5f);
      const testing::UdpSender udp;
      std::uint32_t seq = 0;
      while (!done_) {
        const auto frame = testing::make_frame(seq++, encoder.next());
        (void)udp.send(udp_port, frame);
        if (seq % 50 == 0) send_usb(tcp_port, frame);
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Phone() {
    done_ = true;
    thread_.join();
  }

 private:
  static void send_usb(std::uint16_t port, const std::vector<std::uint8_t>& frame) {
    const UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return;
    std::vector<std::uint8_t> record{static_cast<std::uint8_t>(frame.size() >> 8),
                                     static_cast<std::uint8_t>(frame.size())};
    record.insert(record.end(), frame.begin(), frame.end());
    for (int i = 0; i < 5; ++i) (void)::send(fd.get(), record.data(), record.size(), MSG_NOSIGNAL);
  }

  std::atomic<bool> done_ = false;
  std::thread thread_;
};

TEST(CommandCycles, StartsAndStopsInRandomOrderLeaveNothingBehind) {
  const char* count_text = std::getenv("QUORVEL_STRESS_CYCLES");
  const int cycles = count_text != nullptr ? std::atoi(count_text) : 1000;
  const std::uint16_t udp_port = testing::free_udp_port();
  const std::uint16_t tcp_port = testing::free_tcp_port();

  auto audio = std::make_shared<testing::FakeAudioState>();
  audio->devices = {
      testing::FakeDevice{"cable", "CABLE Input", DeviceConfig{2, 48000, SampleFormat::F32}}};
  audio->default_key = "cable";
  auto adb = std::make_shared<StandInAdb>();
  HostServices services;
  services.receiver.audio = [audio] { return std::make_unique<testing::FakeAudioHost>(audio); };
  services.receiver.processes = adb;
  services.receiver.advertise = [](std::uint16_t) -> std::unique_ptr<MdnsResponder> {
    return nullptr;
  };
  services.receiver.host_address = [](bool) { return std::string("127.0.0.1"); };
  services.list_devices = [] { return std::vector<std::string>{}; };
  services.install_cable = [](const EventSink&) -> Status { return {}; };
  CommandHandler commands(std::move(services));
  const EventSink app;

  std::mt19937 random(20240611);
  auto start = [&](bool usb, bool secure, bool pcm) {
    const json args = {{"device", nullptr}, {"port", usb ? tcp_port : udp_port},
                       {"latencyMs", 40},   {"pcm", pcm},
                       {"usb", usb},        {"secure", secure}};
    const auto result = commands.handle("start_receiver", args, app);
    ASSERT_TRUE(result && result->ok()) << (result ? result->error() : "declined");
  };
  Clock::duration slowest{};
  std::string slowest_what;
  std::string last_start = "nothing";
  auto stop = [&] {
    const auto before = Clock::now();
    const auto result = commands.handle("stop_receiver", json::object(), app);
    const auto took = Clock::now() - before;
    ASSERT_TRUE(result && result->ok());
    if (took > slowest) {
      slowest = took;
      slowest_what = last_start;
    }
    // A stop waits at most one transport poll (200 ms) or one abandon poll.
    ASSERT_LT(took, 5s) << "a stop of " << last_start << " took too long";
  };

  // Whatever the first runs set up once (thread pools of libraries, the
  // random source) is counted in the baseline.
  start(false, true, false);
  start(true, false, false);
  stop();
  const std::size_t descriptors_before = open_descriptors();
  const int threads_before = threads();

  {
    const Phone phone(udp_port, tcp_port);
    for (int cycle = 0; cycle < cycles; ++cycle) {
      const int what = static_cast<int>(random() % 6);
      adb->hang = random() % 3 == 0;
      const bool secure = random() % 3 == 0;
      const bool pcm = random() % 4 == 0;
      switch (what) {
        case 0:
        case 1:
          last_start = std::string("WiFi") + (secure ? " sealed" : "");
          start(false, secure, pcm);
          break;
        case 2:
        case 3:
          last_start = std::string("USB") + (adb->hang ? " with adb hanging" : "") +
                       (secure ? " sealed" : "");
          start(true, secure, pcm);
          break;
        default:
          stop();
          break;
      }
      if (HasFatalFailure()) return;
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    }
    stop();
  }
  if (HasFatalFailure()) return;

  EXPECT_EQ(open_descriptors(), descriptors_before);
  EXPECT_EQ(threads(), threads_before);
  std::cout << cycles << " cycles; slowest stop "
            << std::chrono::duration<double, std::milli>(slowest).count() << " ms (" << slowest_what
            << ")\n";
}

}  // namespace
}  // namespace quorvel
