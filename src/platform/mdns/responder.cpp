// The responder's thread: one wait loop over the shared socket and its wake-up
// signal, driving the protocol engine with packets, timers and the
// interface list.
#include "platform/mdns/responder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "common/os_error.h"
#include "platform/mdns/engine.h"
#include "platform/mdns/multicast_socket.h"
#include "platform/mdns/network_interfaces.h"
#include "platform/os/thread_name.h"

namespace quorvel {
namespace {

using mdns::Clock;

// Addresses are read again this often, so changes are announced within
// about a second.
constexpr std::chrono::milliseconds kInterfaceCheckInterval{1000};
// At most this many packets are read before timers get their turn.
constexpr int kReceiveBurst = 64;

class SocketResponder final : public MdnsResponder {
 public:
  explicit SocketResponder(mdns::MulticastSocket socket) : socket_(std::move(socket)) {}

  ~SocketResponder() override {
    stopping_.store(true);
    signal();
    if (thread_.joinable()) thread_.join();
  }

  Status start_thread() {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& error) {
      return make_error("mDNS responder thread: " + os_error_text(error.code().value()));
    }
    return {};
  }

  Status register_service(const ServiceDescription& service) override {
    if (Status s = mdns::check_service_description(service); !s) return s;
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(service);
    }
    signal();
    return {};
  }

 private:
  void signal() { socket_.wake(); }

  void run() noexcept {
    name_this_thread("quorvel-mdns");
    try {
      loop();
    } catch (...) {
      // Out of memory or the like: the responder falls silent rather than
      // take the process down.
    }
  }

  void loop() {
    std::random_device seed_source;
    mdns::Engine engine((static_cast<std::uint64_t>(seed_source()) << 32) | seed_source(),
                        socket_.sharing());
    std::vector<mdns::NetworkInterface> interfaces;
    Clock::time_point next_check = Clock::now();

    for (;;) {
      Clock::time_point now = Clock::now();
      if (now >= next_check) {
        refresh_interfaces(engine, interfaces, now);
        next_check = now + kInterfaceCheckInterval;
      }
      take_registrations(engine, now);
      if (stopping_.load()) break;
      engine.run_due(now);
      send_all(engine, interfaces);

      Clock::time_point wake_at = next_check;
      if (auto due = engine.next_due(); due && *due < wake_at) wake_at = *due;
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - Clock::now());
      Result<mdns::MulticastSocket::Ready> ready =
          socket_.wait(std::max(wait, std::chrono::milliseconds(0)));
      if (!ready) continue;  // anything lasting shows up again at once
      if (ready->packet) {
        for (int i = 0; i < kReceiveBurst; ++i) {
          Result<std::optional<mdns::MulticastSocket::Received>> received = socket_.receive();
          if (!received || !received->has_value()) break;
          const mdns::MulticastSocket::Received& packet = **received;
          engine.receive(mdns::IncomingPacket{packet.bytes, packet.source, packet.interface_index,
                                              packet.to_multicast_group},
                         Clock::now());
        }
        send_all(engine, interfaces);
      }
    }
    engine.say_goodbye(Clock::now());
    send_all(engine, interfaces);
  }

  void take_registrations(mdns::Engine& engine, Clock::time_point now) {
    std::vector<ServiceDescription> services;
    {
      std::lock_guard lock(mutex_);
      services.swap(incoming_);
    }
    // Checked already when registered; a refusal here cannot happen.
    for (const ServiceDescription& service : services) (void)engine.add_service(service, now);
  }

  void refresh_interfaces(mdns::Engine& engine, std::vector<mdns::NetworkInterface>& current,
                          Clock::time_point now) {
    Result<std::vector<mdns::NetworkInterface>> found = mdns::read_network_interfaces();
    if (!found) return;  // try again at the next check
    std::vector<mdns::NetworkInterface> usable;
    for (mdns::NetworkInterface& interface : *found) {
      // Only where we hear the group can we take part; a failed join is
      // tried again at the next check.
      if (joined_.count(interface.index) == 0) {
        if (!socket_.join(interface.index)) continue;
        joined_.insert(interface.index);
      }
      usable.push_back(std::move(interface));
    }
    for (auto it = joined_.begin(); it != joined_.end();) {
      const bool present =
          std::any_of(usable.begin(), usable.end(),
                      [&](const mdns::NetworkInterface& i) { return i.index == *it; });
      if (present) {
        ++it;
      } else {
        socket_.leave(*it);
        it = joined_.erase(it);
      }
    }
    if (usable != current) {
      current = usable;
      engine.set_interfaces(std::move(usable), now);
    }
  }

  void send_all(mdns::Engine& engine, const std::vector<mdns::NetworkInterface>& interfaces) {
    for (const mdns::OutgoingPacket& packet : engine.take_outgoing()) {
      const mdns::NetworkInterface* interface = nullptr;
      for (const mdns::NetworkInterface& candidate : interfaces) {
        if (candidate.index == packet.interface_index) interface = &candidate;
      }
      // A lost packet is like one lost on the network: mDNS repeats itself.
      (void)socket_.send(packet, interface);
    }
  }

  mdns::MulticastSocket socket_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<ServiceDescription> incoming_;
  std::set<unsigned> joined_;  // used by the thread only
};

}  // namespace

Result<std::unique_ptr<MdnsResponder>> MdnsResponder::start() {
  Result<mdns::MulticastSocket> socket = mdns::MulticastSocket::open();
  if (!socket) return socket.take_error();
  auto responder = std::make_unique<SocketResponder>(std::move(socket).value());
  if (Status s = responder->start_thread(); !s) return s.take_error();
  return std::unique_ptr<MdnsResponder>(std::move(responder));
}

}  // namespace quorvel
