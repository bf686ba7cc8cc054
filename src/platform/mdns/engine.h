// The multicast DNS protocol of the responder, apart from sockets and
// threads: probing and announcing registered services, answering queries,
// defending names and stepping aside on conflicts (RFC 6762, RFC 6763).
// Packets come in and go out as bytes; time is passed in, so the whole
// protocol runs the same on the responder's thread and in tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/mdns/dns_message.h"
#include "platform/mdns/network_interfaces.h"
#include "platform/mdns/responder.h"
#include "platform/mdns/service_records.h"

namespace quorvel::mdns {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint16_t kMdnsPort = 5353;
inline constexpr Ipv4Bytes kMdnsGroup{224, 0, 0, 251};

struct Endpoint {
  Ipv4Bytes address{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

struct OutgoingPacket {
  std::vector<std::uint8_t> bytes;
  unsigned interface_index = 0;        // the interface it leaves by
  std::optional<Endpoint> unicast_to;  // absent: to the mDNS group, port 5353
};

struct IncomingPacket {
  std::span<const std::uint8_t> bytes;
  Endpoint source;
  unsigned interface_index = 0;    // the interface it came in on; 0 when unknown
  bool to_multicast_group = true;  // sent to 224.0.0.251 rather than to us alone
};

// Whether `service` can be registered: valid names within the DNS limits
// and TXT entries of the form key=value within 255 bytes.
Status check_service_description(const ServiceDescription& service);

// Whether other sockets on this machine share port 5353 with ours. A
// unicast datagram to a shared port reaches only one of them, so a reply to
// a question that asks for one (QU) may never reach us (RFC 6762 15.1).
enum class PortSharing { kAlone, kShared };

class Engine {
 public:
  explicit Engine(std::uint64_t random_seed, PortSharing sharing = PortSharing::kAlone);

  // Validates the description and starts probing for its names.
  Status add_service(const ServiceDescription& service, Clock::time_point now);

  // The interfaces to speak on and whose addresses to publish, as read now.
  // A new interface means probing and announcing afresh; changed addresses
  // mean goodbyes for the old ones and new announcements.
  void set_interfaces(std::vector<NetworkInterface> interfaces, Clock::time_point now);

  // One received packet. Malformed packets and our own looped-back packets
  // are ignored.
  void receive(const IncomingPacket& packet, Clock::time_point now);

  // Does whatever is due by `now`: probes, announcements, delayed answers.
  void run_due(Clock::time_point now);

  // When run_due next has something to do; nothing while all is quiet.
  std::optional<Clock::time_point> next_due() const;

  // Goodbye packets (TTL 0) for every record that was announced.
  void say_goodbye(Clock::time_point now);

  // The packets produced since the last call, in order.
  std::vector<OutgoingPacket> take_outgoing();

  struct ServiceStatus {
    std::string instance_name;  // the instance label
    std::string host_name;      // dotted, final dot included
    bool announced = false;     // probing is over and announcing has begun
  };
  std::vector<ServiceStatus> services() const;

 private:
  enum class Phase { kProbing, kAnnouncing, kEstablished };

  struct Service {
    ServiceNames names;
    std::uint16_t port = 0;
    std::vector<std::string> txt;
    Phase phase = Phase::kProbing;
    int step = 0;  // probes or announcements sent in this phase
    Clock::time_point due;
    bool announced = false;  // records under the current names went out
  };

  struct PendingResponse {
    unsigned interface_index = 0;
    Endpoint querier;
    Clock::time_point due;
    std::vector<ResourceRecord> answers;
    std::vector<ResourceRecord> additionals;
    std::vector<ResourceRecord> known_answers;
    bool to_probe = false;
  };

  struct SentPacket {
    std::vector<std::uint8_t> bytes;
    Clock::time_point at;
  };

  const NetworkInterface* find_interface(unsigned index) const;
  ServiceRecords records_for(const Service& service, const NetworkInterface* interface) const;
  ServiceRecords records_everywhere(const Service& service) const;
  bool is_own_record(const Service& service, const ResourceRecord& record) const;

  void handle_query(const Message& query, const IncomingPacket& packet, Clock::time_point now);
  void handle_response(const Message& response, const IncomingPacket& packet,
                       Clock::time_point now);
  void answer_question(const Question& question, const NetworkInterface* interface,
                       std::vector<ResourceRecord>& answers,
                       std::vector<ResourceRecord>& additionals) const;
  void answer_legacy(const Message& query, const IncomingPacket& packet,
                     const NetworkInterface* interface, Clock::time_point now);
  void tiebreak_probes(const Message& query, const NetworkInterface* interface,
                       Clock::time_point now);
  void note_conflict(Service& service, bool instance, bool host, Clock::time_point now);
  void restart_probing(Service& service, Clock::time_point now, std::chrono::milliseconds delay);
  std::chrono::milliseconds count_conflict(Clock::time_point now, std::chrono::milliseconds usual);

  void send_probe(const Service& service, Clock::time_point now);
  void send_announcement(const Service& service, Clock::time_point now);
  void send_goodbyes(const NetworkInterface& interface, const std::vector<ResourceRecord>& records,
                     Clock::time_point now);
  void send_pending(PendingResponse& pending, Clock::time_point now);
  void send_multicast(const NetworkInterface& interface, std::vector<ResourceRecord> answers,
                      std::vector<ResourceRecord> additionals, Clock::time_point now);
  void queue(OutgoingPacket packet, Clock::time_point now);

  bool multicast_within(unsigned interface_index, const ResourceRecord& record,
                        Clock::time_point now, Clock::duration window) const;
  std::chrono::milliseconds random_ms(int low, int high);

  std::mt19937_64 random_;
  PortSharing sharing_;
  std::vector<NetworkInterface> interfaces_;
  std::vector<Service> services_;
  std::vector<PendingResponse> pending_;
  std::vector<OutgoingPacket> outgoing_;
  std::vector<SentPacket> recently_sent_;
  std::vector<Clock::time_point> recent_conflicts_;
  // When each record was last multicast on each interface.
  std::map<std::pair<unsigned, std::string>, Clock::time_point> last_multicast_;
};

}  // namespace quorvel::mdns
