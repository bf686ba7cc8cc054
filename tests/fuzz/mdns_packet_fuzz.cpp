// libFuzzer target for everything the responder does with a packet from the
// network: parsing, writing the parsed message back, and the protocol
// engine's handling of it as a query or response, from an mDNS peer and
// from a plain resolver. Built and run by scripts/fuzz.sh mdns_packet.
//
// Besides the sanitizers, it checks two properties:
//  - a parsed message, written and parsed again, is the same message
//    (unless a record of a name-carrying type was kept as raw bytes: its
//    compression pointers mean something else at another offset);
//  - every packet the engine sends parses.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/mdns/dns_parser.h"
#include "platform/mdns/dns_writer.h"
#include "platform/mdns/engine.h"

namespace {

using namespace quorvel;
using namespace quorvel::mdns;

bool round_trip_applies(const Message& message) {
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const ResourceRecord& record : *section) {
      const bool carries_names = record.type == rrtype::kPtr || record.type == rrtype::kSrv ||
                                 record.type == rrtype::kNsec;
      if (carries_names && std::holds_alternative<RawData>(record.data)) return false;
    }
  }
  return true;
}

void check_round_trip(std::span<const std::uint8_t> packet) {
  Result<Message> parsed = parse_message(packet);
  if (!parsed) return;
  Result<std::vector<std::uint8_t>> written = write_message(*parsed, 1 << 22);
  if (!written) std::abort();
  Result<Message> again = parse_message(*written);
  if (!again) std::abort();
  if (round_trip_applies(*parsed) && !(*again == *parsed)) std::abort();
}

ServiceDescription service() {
  ServiceDescription s;
  s.service_type = "_quorvel._tcp.local.";
  s.instance_name = "quorvel on Lab_PC";
  s.host_name = "quorvel-Lab-PC.local.";
  s.port = 47801;
  s.txt = {{"v", "1"}, {"proto", "udp"}};
  return s;
}

struct Established {
  Engine engine{1};
  Clock::time_point now;
};

// An engine whose service has been probed and announced, made once and
// copied for every input.
const Established& established() {
  static const Established prototype = [] {
    Established e;
    const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
    e.engine.set_interfaces(
        {NetworkInterface{2,
                          "eth0",
                          {Ipv4Address{{10, 99, 0, 1}, {255, 255, 255, 0}}},
                          {Ipv6Bytes{0xfe, 0x80, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}}},
        start);
    if (!e.engine.add_service(service(), start)) std::abort();
    e.now = start;
    while (auto due = e.engine.next_due()) {
      if (*due > start + std::chrono::seconds(2)) break;
      e.now = *due;
      e.engine.run_due(e.now);
    }
    (void)e.engine.take_outgoing();
    return e;
  }();
  return prototype;
}

void check_engine(std::span<const std::uint8_t> packet) {
  Engine engine = established().engine;
  Clock::time_point now = established().now;
  const Endpoint sources[] = {{{10, 99, 0, 2}, 5353}, {{10, 99, 0, 2}, 40000}};
  for (const Endpoint& source : sources) {
    for (const bool multicast : {true, false}) {
      engine.receive(IncomingPacket{packet, source, 2, multicast}, now);
    }
  }
  // Whatever the packet caused runs to completion, probing again included.
  for (int i = 0; i < 64; ++i) {
    const auto due = engine.next_due();
    if (!due) break;
    now = std::max(now, *due);
    engine.run_due(now);
  }
  engine.say_goodbye(now);
  for (const OutgoingPacket& out : engine.take_outgoing()) {
    if (!parse_message(out.bytes)) std::abort();
    if (out.bytes.size() > 1440 && out.unicast_to == std::nullopt) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  check_round_trip(packet);
  check_engine(packet);
  return 0;
}
