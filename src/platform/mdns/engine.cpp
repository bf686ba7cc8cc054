/*
 * Runs the multicast DNS responder as a state machine driven by the caller's clock, with no socket
 * or timer of its own. Packets come in through receive, results collect in outgoing_ until
 * take_outgoing hands them over, and next_due says when run_due has work again. Services move from
 * probing to announcing to established, and a conflict or a new link sends them back to probing.
 * Multicast answers wait in pending_ so that known answers and replies from other hosts can still
 * thin them out, while unicast answers are queued at once. No method takes a lock, so calls must
 * not overlap.
 */
#include "platform/mdns/engine.h"

#include <algorithm>

#include "platform/mdns/dns_parser.h"
#include "platform/mdns/dns_writer.h"

namespace quorvel::mdns {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kProbeCount = 3;
constexpr milliseconds kProbeInterval{250};
constexpr int kAnnouncementCount = 3;  // 1 s, then 2 s apart (RFC 6762 8.3)
// Longer than a full round of probing, 3 times 250 ms, so the winner of a tiebreak can finish
// claiming the name before we ask for it again.
constexpr milliseconds kTiebreakDeferral{1000};
constexpr milliseconds kConflictBackoff{5000};
constexpr std::size_t kConflictBurst = 15;  // conflicts within 10 s before backing off
constexpr seconds kConflictWindow{10};
// What fits an Ethernet frame with IPv4 and UDP headers, with room to spare.
constexpr std::size_t kMaxPacketSize = 1440;
constexpr std::size_t kLegacyMaxPacketSize = 512;
constexpr std::uint32_t kLegacyMaxTtl = 10;
// A multicast packet of ours is taken for an echo only within this time. An identical packet that
// arrives later is handled like any other.
constexpr milliseconds kEchoMemory{2000};
constexpr std::size_t kMaxRememberedPackets = 64;
constexpr std::size_t kMaxPendingResponses = 64;
constexpr std::size_t kMaxKnownAnswers = 512;
constexpr milliseconds kMulticastRateLimit{1000};
constexpr milliseconds kProbeReplyRateLimit{250};

// Keeps the first copy and the order of arrival. Several services can share a host name and its
// addresses, so the same record is often offered more than once for one message.
void add_once(std::vector<ResourceRecord>& records, const ResourceRecord& record) {
  for (const ResourceRecord& existing : records) {
    if (same_record(existing, record)) return;
  }
  records.push_back(record);
}

// The lifetime test uses whole-number division. For a record with a ttl of 120, a known copy with
// 60 or more suppresses it, while one with 59 does not, so the querier gets a refresh before its
// copy runs out.
void remove_known(std::vector<ResourceRecord>& records, const std::vector<ResourceRecord>& known) {
  // RFC 6762 7.1: leave out what the querier already holds with at least
  // half the true lifetime.
  std::erase_if(records, [&](const ResourceRecord& record) {
    return std::any_of(known.begin(), known.end(), [&](const ResourceRecord& k) {
      return same_record(k, record) && k.ttl >= record.ttl / 2;
    });
  });
}

// Unlike remove_known this ignores lifetimes. It serves to take one list away from another, as
// when additionals repeat the answers or when working out which records have been withdrawn.
void remove_present(std::vector<ResourceRecord>& records,
                    const std::vector<ResourceRecord>& present) {
  std::erase_if(records, [&](const ResourceRecord& record) {
    return std::any_of(present.begin(), present.end(),
                       [&](const ResourceRecord& p) { return same_record(p, record); });
  });
}

// Writes the bit on each record, clearing it as well as setting it. Shared types never get it,
// because the bit tells listeners to drop other data under the same name and type, which for a
// shared record belongs to other hosts.
void set_cache_flush(std::vector<ResourceRecord>& records, bool allowed) {
  for (ResourceRecord& record : records)
    record.cache_flush = allowed && is_unique_type(record.type);
}

// Splits answers over as many packets as they need; additional records go
// where there is room and are left out otherwise. With `single`, only the
// first packet is made and it is marked truncated when answers were left
// out (for legacy resolvers).
std::vector<std::vector<std::uint8_t>> pack(std::uint16_t id, std::uint16_t flags,
                                            const std::vector<Question>& questions,
                                            const std::vector<ResourceRecord>& answers,
                                            const std::vector<ResourceRecord>& authorities,
                                            const std::vector<ResourceRecord>& additionals,
                                            std::size_t max_size, bool single) {
  std::vector<std::vector<std::uint8_t>> packets;
  // Each packet starts with the full list of questions, so the space they take is lost to the
  // answers in every packet of a split message.
  const auto fresh = [&] {
    MessageWriter writer(max_size, id, flags);
    for (const Question& question : questions) writer.add_question(question);
    return writer;
  };
  MessageWriter writer = fresh();
  bool truncated = false;
  for (const ResourceRecord& record : answers) {
    if (writer.add_record(MessageWriter::Section::kAnswer, record)) continue;
    // With no answer written yet, the record failed against an otherwise empty packet, so a fresh
    // one would not help. Skipping it keeps the loop from emitting packets without answers.
    if (writer.count(MessageWriter::Section::kAnswer) == 0) continue;  // never fits
    if (single) {
      truncated = true;
      break;
    }
    packets.push_back(writer.bytes());
    writer = fresh();
    // The record that overflowed the previous packet must be added again here, since the failed
    // attempt wrote nothing and the loop moves on to the next record.
    writer.add_record(MessageWriter::Section::kAnswer, record);
  }
  // These follow the last answer because the writer refuses a section that comes before one
  // already begun. They therefore travel only in the final packet.
  for (const ResourceRecord& record : authorities)
    writer.add_record(MessageWriter::Section::kAuthority, record);
  for (const ResourceRecord& record : additionals)
    writer.add_record(MessageWriter::Section::kAdditional, record);
  if (truncated) writer.set_flags(flags | kFlagTruncated);
  // Runs even when there are no answers, so the result holds at least one packet. Probes, which
  // carry only questions and authorities, depend on that, and so does answer_legacy when it takes
  // the front element.
  packets.push_back(writer.bytes());
  return packets;
}

std::vector<Ipv4Bytes> ipv4_of(const NetworkInterface& interface) {
  std::vector<Ipv4Bytes> out;
  for (const Ipv4Address& address : interface.ipv4) out.push_back(address.address);
  return out;
}

bool is_loopback(const Ipv4Bytes& address) {
  return address[0] == 127;
}

// A TXT string is preceded by a single length byte, hence the limit of 255 for key, equals sign
// and value together. A four-letter key leaves room for a value of 250 bytes; 251 is an error. An
// equals sign inside the key is refused because readers split at the first one.
Result<std::vector<std::string>> txt_strings(const ServiceDescription& description) {
  std::vector<std::string> out;
  for (const auto& [key, value] : description.txt) {
    if (key.empty() || key.find('=') != std::string::npos)
      return make_error("invalid TXT key \"" + key + "\"");
    std::string entry = key + "=" + value;
    if (entry.size() > 255) return make_error("TXT entry \"" + key + "\" is longer than 255 bytes");
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// Makes the same two checks as add_service and throws the results away, so a description can be
// tested without an engine.
Status check_service_description(const ServiceDescription& service) {
  if (Result<ServiceNames> names = ServiceNames::create(service); !names) return names.take_error();
  if (Result<std::vector<std::string>> txt = txt_strings(service); !txt) return txt.take_error();
  return {};
}

Engine::Engine(std::uint64_t random_seed, PortSharing sharing)
    : random_(random_seed), sharing_(sharing) {}

// Both checks finish before anything is stored, so a refused description leaves the engine as it
// was. Success only schedules the first probe; nothing is sent until run_due reaches the service's
// due time, and the names may still change after a conflict.
Status Engine::add_service(const ServiceDescription& description, Clock::time_point now) {
  Result<ServiceNames> names = ServiceNames::create(description);
  if (!names) return names.take_error();
  Result<std::vector<std::string>> txt = txt_strings(description);
  if (!txt) return txt.take_error();
  Service service{std::move(names).value(),
                  description.port,
                  std::move(txt).value(),
                  Phase::kProbing,
                  0,
                  now,
                  false};
  // A random start spreads out probes of hosts that power up together
  // (RFC 6762 8.1).
  service.due = now + random_ms(0, 250);
  services_.push_back(std::move(service));
  return {};
}

// Compares the new list with the one in interfaces_ and decides what to withdraw, probe again or
// announce again. Goodbyes are built while the old list is still in place, because the old
// addresses are needed to know what was lost.
void Engine::set_interfaces(std::vector<NetworkInterface> interfaces, Clock::time_point now) {
  bool new_link = false;
  for (const NetworkInterface& fresh : interfaces) {
    // Points into interfaces_, so it must not be used after the assignment further down replaces
    // that vector.
    const NetworkInterface* old = find_interface(fresh.index);
    if (old == nullptr) {
      new_link = true;
      continue;
    }
    if (*old == fresh) continue;
    // Same interface, other addresses: withdraw the addresses it lost.
    std::vector<ResourceRecord> gone;
    for (const Service& service : services_) {
      // Addresses that were never announced are in nobody's cache, so there is nothing to
      // withdraw.
      if (!service.announced) continue;
      ServiceRecords before = records_for(service, old);
      ServiceRecords after = build_service_records(service.names, service.port, service.txt,
                                                   ipv4_of(fresh), fresh.ipv6);
      remove_present(before.addresses, after.addresses);
      gone.insert(gone.end(), before.addresses.begin(), before.addresses.end());
    }
    if (!gone.empty()) send_goodbyes(fresh, gone, now);
  }
  // Has to be worked out before the move, which leaves the parameter without a defined content.
  const bool changed = interfaces != interfaces_;
  interfaces_ = std::move(interfaces);
  if (!changed) return;
  for (Service& service : services_) {
    if (new_link) {
      // A new link may hold a rival for our names: probe there again.
      restart_probing(service, now, random_ms(0, 250));
    } else if (service.phase != Phase::kProbing) {
      // The names stay ours, so the full series of announcements starts over without probing. A
      // service still probing needs no change, since each probe builds its records from the
      // current interfaces.
      service.phase = Phase::kAnnouncing;
      service.step = 0;
      service.due = now;
    }
  }
}

void Engine::receive(const IncomingPacket& packet, Clock::time_point now) {
  // Our own multicasts come back to us (IP_MULTICAST_LOOP); they are neither
  // questions nor rivals.
  std::erase_if(recently_sent_,
                [&](const SentPacket& sent) { return now - sent.at > kEchoMemory; });
  for (const SentPacket& sent : recently_sent_) {
    // Compares length and content of the raw packet, so echoes are dropped before any parsing. Our
    // own probes would otherwise reach the tiebreak and our own answers the conflict check.
    if (std::equal(sent.bytes.begin(), sent.bytes.end(), packet.bytes.begin(), packet.bytes.end()))
      return;
  }
  Result<Message> message = parse_message(packet.bytes);
  if (!message) return;
  if (message->opcode() != 0 || message->rcode() != 0) return;  // RFC 6762 18.3, 18.11
  if (message->is_response()) {
    handle_response(*message, packet, now);
  } else {
    handle_query(*message, packet, now);
  }
  // Replies that need no delay were given a due time of now, so this call moves them to outgoing_
  // before receive returns.
  run_due(now);
}

void Engine::handle_query(const Message& query, const IncomingPacket& packet,
                          Clock::time_point now) {
  // May be null when the index is not in the current list. Legacy answers and tiebreaks cope with
  // that by using the addresses of all interfaces; the normal answer path stops further down.
  const NetworkInterface* interface = find_interface(packet.interface_index);
  // Direct unicast queries are answered only from the local link
  // (RFC 6762 11).
  if (!packet.to_multicast_group && !is_loopback(packet.source.address) &&
      (interface == nullptr || !on_link(*interface, packet.source.address))) {
    return;
  }
  // A source port other than the mDNS port marks a plain DNS resolver, which expects one ordinary
  // unicast reply and takes no part in known answers or probing.
  if (packet.source.port != kMdnsPort) {
    answer_legacy(query, packet, interface, now);
    return;
  }
  // Comes before answering, because a lost tiebreak puts the service back at the start of probing.
  if (!query.authorities.empty()) tiebreak_probes(query, interface, now);

  if (query.questions.empty()) {
    // More known answers for a truncated query sent just before.
    for (PendingResponse& pending : pending_) {
      // The follow-up is matched by the querier's address and port and by the interface. A batch
      // that would push the list past 512 entries is ignored whole; the cost is only some answers
      // the querier already has.
      if (pending.querier == packet.source && pending.interface_index == packet.interface_index &&
          pending.known_answers.size() + query.answers.size() <= kMaxKnownAnswers) {
        pending.known_answers.insert(pending.known_answers.end(), query.answers.begin(),
                                     query.answers.end());
      }
    }
    return;
  }
  if (interface == nullptr) return;

  const bool unicast_only = !packet.to_multicast_group;
  std::vector<ResourceRecord> multicast_answers, multicast_additionals, unicast_answers,
      unicast_additionals;
  for (const Question& question : query.questions) {
    std::vector<ResourceRecord> answers, additionals;
    answer_question(question, interface, answers, additionals);
    remove_known(answers, query.answers);
    // When the querier knows every answer to this question, its additionals are dropped too, since
    // they are only worth sending along with an answer.
    if (answers.empty()) continue;
    bool any_unicast = false, any_multicast = false;
    for (const ResourceRecord& record : answers) {
      // A QU question gets a unicast reply unless the record has not been
      // multicast for a quarter of its lifetime (RFC 6762 5.4).
      const bool unicast = unicast_only || (question.unicast_response &&
                                            multicast_within(interface->index, record, now,
                                                             seconds(record.ttl) / 4));
      // One question can split between the two lists. With a ttl of 120, a record multicast 20
      // seconds ago goes out by unicast, while one last multicast 30 or more seconds ago goes to
      // everyone and refreshes their caches.
      add_once(unicast ? unicast_answers : multicast_answers, record);
      (unicast ? any_unicast : any_multicast) = true;
    }
    for (const ResourceRecord& record : additionals) {
      if (any_unicast) add_once(unicast_additionals, record);
      if (any_multicast) add_once(multicast_additionals, record);
    }
  }

  // Unicast replies are queued at once and are not noted in last_multicast_, so they never hold
  // back a later multicast of the same record.
  if (!unicast_answers.empty()) {
    remove_present(unicast_additionals, unicast_answers);
    remove_known(unicast_additionals, query.answers);
    set_cache_flush(unicast_answers, true);
    set_cache_flush(unicast_additionals, true);
    for (auto& bytes : pack(query.id, kFlagResponse | kFlagAuthoritative, {}, unicast_answers, {},
                            unicast_additionals, kMaxPacketSize, false)) {
      queue(OutgoingPacket{std::move(bytes), interface->index, packet.source}, now);
    }
  }
  // With 64 responses already waiting, the multicast part is dropped. Unicast replies to the same
  // query have been queued by this point.
  if (multicast_answers.empty() || pending_.size() >= kMaxPendingResponses) return;

  PendingResponse pending;
  pending.interface_index = interface->index;
  pending.querier = packet.source;
  pending.known_answers = query.answers;
  // Records in the authority section mark the query as a probe. The reply then goes out without
  // the usual delay and under the shorter rate limit, so the prober hears of us before it claims
  // the name. A truncated query still waits.
  pending.to_probe = !query.authorities.empty();
  const bool all_unique =
      std::all_of(multicast_answers.begin(), multicast_answers.end(),
                  [](const ResourceRecord& r) { return is_unique_type(r.type); });
  if (query.truncated()) {
    pending.due = now + random_ms(400, 500);  // wait for the rest of the known answers
  } else if (all_unique || pending.to_probe) {
    pending.due = now;  // only we can answer: no need to wait for others
  } else {
    pending.due = now + random_ms(20, 120);  // shared records: stagger (RFC 6762 6)
  }
  pending.answers = std::move(multicast_answers);
  pending.additionals = std::move(multicast_additionals);
  pending_.push_back(std::move(pending));
}

// Answers go straight to outgoing_ and skip pending_, so neither known answers nor the multicast
// rate limit apply to them.
void Engine::answer_legacy(const Message& query, const IncomingPacket& packet,
                           const NetworkInterface* interface, Clock::time_point now) {
  if (query.questions.empty()) return;
  std::vector<ResourceRecord> answers, additionals;
  for (const Question& question : query.questions)
    answer_question(question, interface, answers, additionals);
  if (answers.empty()) return;
  remove_present(additionals, answers);
  // RFC 6762 6.7: echo the ID and the questions, keep lifetimes short and
  // leave out the cache-flush bit, which plain resolvers do not know.
  for (auto* records : {&answers, &additionals}) {
    set_cache_flush(*records, false);
    // Only ever shortens a lifetime: 120 becomes 10, while 4 stays 4.
    for (ResourceRecord& record : *records) record.ttl = std::min(record.ttl, kLegacyMaxTtl);
  }
  auto packets = pack(query.id, kFlagResponse | kFlagAuthoritative, query.questions, answers, {},
                      additionals, kLegacyMaxPacketSize, true);
  // With single set, pack returns exactly one packet, already marked truncated if some answers did
  // not fit.
  queue(OutgoingPacket{std::move(packets.front()), packet.interface_index, packet.source}, now);
}

// Adds to the two lists without clearing them, so callers can gather several questions in one
// pair. Additionals may repeat records that are also answers; each caller removes the overlap
// before sending.
void Engine::answer_question(const Question& question, const NetworkInterface* interface,
                             std::vector<ResourceRecord>& answers,
                             std::vector<ResourceRecord>& additionals) const {
  if (question.qclass != kClassIn && question.qclass != kClassAny) return;
  const auto wants = [&](std::uint16_t type) {
    return question.type == type || question.type == rrtype::kAny;
  };
  for (const Service& service : services_) {
    if (service.phase == Phase::kProbing) continue;  // not ours until probing succeeds
    const ServiceRecords records =
        interface != nullptr ? records_for(service, interface) : records_everywhere(service);
    const auto add_host_records = [&](std::vector<ResourceRecord>& to) {
      for (const ResourceRecord& record : records.addresses) add_once(to, record);
      // Without an IPv6 address, the NSEC record tells the querier so, and it need not ask for one
      // and wait for a reply that will not come.
      if (!records.has_ipv6()) add_once(to, records.host_nsec);
    };
    if (question.name == service.names.service_type() && wants(rrtype::kPtr)) {
      add_once(answers, records.type_ptr);
      // RFC 6763 12.1: what a browser needs next.
      add_once(additionals, records.srv);
      add_once(additionals, records.txt);
      add_host_records(additionals);
    }
    if (question.name == service_enumeration_name() && wants(rrtype::kPtr)) {
      add_once(answers, records.enumeration_ptr);
    }
    if (question.name == records.srv.name) {
      if (wants(rrtype::kSrv)) {
        add_once(answers, records.srv);
        add_host_records(additionals);
      }
      if (wants(rrtype::kTxt)) add_once(answers, records.txt);
      // A name we own with no record of the asked type: say so (RFC 6762 6.1).
      if (!wants(rrtype::kSrv) && !wants(rrtype::kTxt)) add_once(answers, records.instance_nsec);
    }
    if (question.name == records.host_nsec.name) {
      bool any = false;
      for (const ResourceRecord& record : records.addresses) {
        if (!wants(record.type)) continue;
        add_once(answers, record);
        any = true;
      }
      // Happens when, for example, IPv6 is asked for and the link has only IPv4. The NSEC record
      // then is the answer itself.
      if (!any) {
        add_once(answers, records.host_nsec);
      } else {
        // RFC 6762 6.2: the other address family along with the asked one.
        add_host_records(additionals);
      }
    }
  }
}

// Looks for records that contradict our names, then uses the same message to thin out our waiting
// answers. Findings are gathered over all three sections first, so note_conflict runs once per
// service and one packet counts as one conflict.
void Engine::handle_response(const Message& response, const IncomingPacket& packet,
                             Clock::time_point now) {
  if (packet.source.port != kMdnsPort) return;  // RFC 6762 6
  const NetworkInterface* interface = find_interface(packet.interface_index);

  for (Service& service : services_) {
    const DnsName instance = service.names.instance();
    const DnsName host = service.names.host();
    bool instance_conflict = false, host_conflict = false;
    for (const auto* section : {&response.answers, &response.authorities, &response.additionals}) {
      for (const ResourceRecord& record : *section) {
        if (record.ttl == 0) continue;  // a withdrawal claims nothing
        const bool for_instance = record.name == instance;
        const bool for_host = record.name == host;
        if (!for_instance && !for_host) continue;
        // Data equal to ours is no conflict. It may be our own record heard through another
        // interface, which is why is_own_record checks against the addresses of all interfaces.
        if (is_own_record(service, record)) continue;
        // While probing any record under the name is a rival; once the name
        // is ours only differing unique data is (RFC 6762 9).
        if (service.phase != Phase::kProbing &&
            (!is_unique_type(record.type) || record.type == rrtype::kNsec)) {
          continue;
        }
        if (for_instance) instance_conflict = true;
        if (for_host) host_conflict = true;
      }
    }
    if (instance_conflict || host_conflict)
      note_conflict(service, instance_conflict, host_conflict, now);
  }

  // Another responder just multicast what we were about to (RFC 6762 7.4).
  if (interface != nullptr && packet.to_multicast_group) {
    for (PendingResponse& pending : pending_) {
      if (pending.interface_index == interface->index)
        remove_known(pending.answers, response.answers);
    }
  }
}

// Has two stages. A conflict on an established or announcing service only restarts probing under
// the same names; a second one during that probing makes the service take new names. The announced
// flag survives the first stage, so the goodbyes for the old names are still sent in the second.
void Engine::note_conflict(Service& service, bool instance, bool host, Clock::time_point now) {
  if (service.phase != Phase::kProbing) {
    // Ours was established: check again before giving the name up. Two
    // hosts that never hear each other's answers to their probes would
    // otherwise take turns at the name as fast as they can probe.
    restart_probing(service, now, count_conflict(now, milliseconds(0)));
    return;
  }
  if (service.announced) {
    // The old names were announced: withdraw what changes with them.
    for (const NetworkInterface& interface : interfaces_) {
      const std::vector<ResourceRecord> before = records_for(service, &interface).all();
      // Works on a copy to learn which records the new names would replace. Records common to both
      // sets, such as the host addresses when only the instance is renamed, are not withdrawn.
      ServiceNames renamed = service.names;
      if (instance) renamed.next_instance_name();
      if (host) renamed.next_host_name();
      const std::vector<ResourceRecord> after =
          build_service_records(renamed, service.port, service.txt, ipv4_of(interface),
                                interface.ipv6)
              .all();
      std::vector<ResourceRecord> gone = before;
      remove_present(gone, after);
      if (!gone.empty()) send_goodbyes(interface, gone, now);
    }
  }
  if (instance) service.names.next_instance_name();
  if (host) service.names.next_host_name();
  // Nothing has been announced under the new names yet, so a further conflict must not send
  // goodbyes for them.
  service.announced = false;

  restart_probing(service, now, count_conflict(now, random_ms(0, 250)));
}

std::chrono::milliseconds Engine::count_conflict(Clock::time_point now,
                                                 std::chrono::milliseconds usual) {
  // RFC 6762 8.1: fifteen conflicts within ten seconds, and every further
  // probe waits five seconds.
  std::erase_if(recent_conflicts_,
                [&](Clock::time_point at) { return now - at > kConflictWindow; });
  // The present conflict is counted before the test, so the fifteenth within ten seconds is the
  // first to get the five-second delay. The earlier ones return the usual delay unchanged.
  recent_conflicts_.push_back(now);
  return recent_conflicts_.size() >= kConflictBurst ? kConflictBackoff : usual;
}

void Engine::tiebreak_probes(const Message& query, const NetworkInterface* interface,
                             Clock::time_point now) {
  for (Service& service : services_) {
    // At step 0 no probe of this round has been sent, so there is no competing claim to compare.
    if (service.phase != Phase::kProbing || service.step == 0) continue;
    const ServiceRecords records =
        interface != nullptr ? records_for(service, interface) : records_everywhere(service);
    std::vector<ResourceRecord> ours_all{records.srv, records.txt};
    ours_all.insert(ours_all.end(), records.addresses.begin(), records.addresses.end());
    for (const DnsName& name : {service.names.instance(), service.names.host()}) {
      std::vector<ResourceRecord> theirs, ours;
      for (const ResourceRecord& record : query.authorities) {
        if (record.name == name) theirs.push_back(record);
      }
      if (theirs.empty()) continue;
      for (const ResourceRecord& record : ours_all) {
        if (record.name == name) ours.push_back(record);
      }
      // RFC 6762 8.2: compare the sorted records pairwise; the first
      // difference decides, and a longer list beats its own prefix.
      const auto less = [](const ResourceRecord& a, const ResourceRecord& b) {
        return compare_for_tiebreak(a, b) < 0;
      };
      std::sort(theirs.begin(), theirs.end(), less);
      std::sort(ours.begin(), ours.end(), less);
      int order = 0;
      for (std::size_t i = 0; order == 0 && i < std::min(ours.size(), theirs.size()); ++i) {
        order = compare_for_tiebreak(ours[i], theirs[i]);
      }
      // If ours are A and B and theirs only A, the common part is equal and our longer list wins.
      // Two identical lists leave the order at 0, and probing simply goes on.
      if (order == 0)
        order = ours.size() < theirs.size() ? -1 : (ours.size() > theirs.size() ? 1 : 0);
      if (order < 0) {
        // We lose: let the winner finish, then probe again and meet its
        // answers if it keeps the name.
        restart_probing(service, now, kTiebreakDeferral);
        // The instance and host names are probed together, so losing either one restarts both and
        // the other need not be compared.
        break;
      }
    }
  }
}

void Engine::restart_probing(Service& service, Clock::time_point now,
                             std::chrono::milliseconds delay) {
  service.phase = Phase::kProbing;
  service.step = 0;
  service.due = now + delay;
}

// Moves each service on by at most one step per call. Called exactly on time, a service due at 0
// ms probes at 0, 250 and 500 ms, announces at 750, 1750 and 3750 ms, and is then established.
// Later due times count from now, so a late call shifts the series and does not bunch packets
// together.
void Engine::run_due(Clock::time_point now) {
  for (Service& service : services_) {
    if (service.phase == Phase::kEstablished || service.due > now) continue;
    if (service.phase == Phase::kProbing) {
      if (service.step < kProbeCount) {
        send_probe(service, now);
        ++service.step;
        service.due = now + kProbeInterval;
        continue;
      }
      // Three probes and a quiet quarter second: the names are ours.
      service.phase = Phase::kAnnouncing;
      service.step = 0;
    }
    send_announcement(service, now);
    service.announced = true;
    ++service.step;
    if (service.step >= kAnnouncementCount) {
      service.phase = Phase::kEstablished;
    } else {
      // The step was just raised, so the first announcement gives a shift by 0 and a wait of 1 s,
      // the second a shift by 1 and a wait of 2 s.
      service.due = now + seconds(1 << (service.step - 1));
    }
  }
  for (PendingResponse& pending : pending_) {
    if (pending.due <= now) send_pending(pending, now);
  }
  // Uses the same test and the same time as the loop above, so exactly the responses handled there
  // are removed, including those that ended up with nothing to send.
  std::erase_if(pending_, [&](const PendingResponse& pending) { return pending.due <= now; });
}

// Established services have no timed work and their due time is stale, so it is passed over. The
// result is empty when all services are established and no response waits.
std::optional<Clock::time_point> Engine::next_due() const {
  std::optional<Clock::time_point> next;
  const auto consider = [&](Clock::time_point at) {
    if (!next || at < *next) next = at;
  };
  for (const Service& service : services_) {
    if (service.phase != Phase::kEstablished) consider(service.due);
  }
  for (const PendingResponse& pending : pending_) consider(pending.due);
  return next;
}

// Queues withdrawals on every interface for what was announced, each shared record once. The
// caller still has to collect them with take_outgoing. Waiting responses are discarded, as sending
// them afterwards would put the withdrawn records back into caches.
void Engine::say_goodbye(Clock::time_point now) {
  for (const NetworkInterface& interface : interfaces_) {
    std::vector<ResourceRecord> records;
    for (const Service& service : services_) {
      if (!service.announced) continue;
      for (const ResourceRecord& record : records_for(service, &interface).all())
        add_once(records, record);
    }
    if (!records.empty()) send_goodbyes(interface, records, now);
  }
  pending_.clear();
}

// Hands over the packets in the order they were queued and leaves the list empty, so none is
// delivered twice.
std::vector<OutgoingPacket> Engine::take_outgoing() {
  return std::exchange(outgoing_, {});
}

std::vector<Engine::ServiceStatus> Engine::services() const {
  std::vector<ServiceStatus> out;
  for (const Service& service : services_) {
    out.push_back(ServiceStatus{service.names.instance_label(), service.names.host().to_text(),
                                service.phase != Phase::kProbing});
  }
  return out;
}

// The pointer refers to an element of interfaces_ and holds only until set_interfaces replaces the
// list.
const NetworkInterface* Engine::find_interface(unsigned index) const {
  for (const NetworkInterface& interface : interfaces_) {
    if (interface.index == index) return &interface;
  }
  return nullptr;
}

// The interface must not be null. Only its own addresses go into the records, so a link never
// learns addresses that belong to another one.
ServiceRecords Engine::records_for(const Service& service,
                                   const NetworkInterface* interface) const {
  return build_service_records(service.names, service.port, service.txt, ipv4_of(*interface),
                               interface->ipv6);
}

ServiceRecords Engine::records_everywhere(const Service& service) const {
  std::vector<Ipv4Bytes> ipv4;
  std::vector<Ipv6Bytes> ipv6;
  for (const NetworkInterface& interface : interfaces_) {
    for (const Ipv4Address& address : interface.ipv4) {
      if (std::find(ipv4.begin(), ipv4.end(), address.address) == ipv4.end())
        ipv4.push_back(address.address);
    }
    for (const Ipv6Bytes& address : interface.ipv6) {
      if (std::find(ipv6.begin(), ipv6.end(), address) == ipv6.end()) ipv6.push_back(address);
    }
  }
  return build_service_records(service.names, service.port, service.txt, ipv4, ipv6);
}

bool Engine::is_own_record(const Service& service, const ResourceRecord& record) const {
  const ServiceRecords records = records_everywhere(service);
  std::vector<ResourceRecord> own = records.all();
  // Added by hand so that hearing this NSEC record back while probing, when any foreign record
  // counts as a rival, is not taken for a conflict.
  own.push_back(records.instance_nsec);
  return std::any_of(own.begin(), own.end(),
                     [&](const ResourceRecord& r) { return same_record(r, record); });
}

// Sends one probe on each interface, claiming the addresses of that interface. Counting probes and
// setting the next due time is left to run_due.
void Engine::send_probe(const Service& service, Clock::time_point now) {
  const DnsName instance = service.names.instance();
  const DnsName host = service.names.host();
  for (const NetworkInterface& interface : interfaces_) {
    const ServiceRecords records = records_for(service, &interface);
    // Questions of type ANY, with the records we mean to claim in the
    // authority section for rivals to compare against (RFC 6762 8.1, 8.2).
    // They ask for unicast replies (QU) only where such a reply is sure to
    // reach this socket; a defender's unicast answer to a shared port may
    // land in another program's socket and the rival go unseen.
    const bool unicast = sharing_ == PortSharing::kAlone;
    std::vector<Question> questions{Question{instance, rrtype::kAny, kClassIn, unicast},
                                    Question{host, rrtype::kAny, kClassIn, unicast}};
    std::vector<ResourceRecord> claimed{records.srv, records.txt};
    claimed.insert(claimed.end(), records.addresses.begin(), records.addresses.end());
    for (auto& bytes : pack(0, 0, questions, {}, claimed, {}, kMaxPacketSize, false)) {
      queue(OutgoingPacket{std::move(bytes), interface.index, std::nullopt}, now);
    }
  }
}

void Engine::send_announcement(const Service& service, Clock::time_point now) {
  for (const NetworkInterface& interface : interfaces_) {
    const ServiceRecords records = records_for(service, &interface);
    send_multicast(interface, records.all(), {records.host_nsec, records.instance_nsec}, now);
  }
}

void Engine::send_goodbyes(const NetworkInterface& interface,
                           const std::vector<ResourceRecord>& records, Clock::time_point now) {
  // Goodbyes bypass send_multicast and leave last_multicast_ alone, so a withdrawal does not hold
  // back an answer that follows it.
  std::vector<ResourceRecord> goodbyes = records;
  for (ResourceRecord& record : goodbyes) record.ttl = 0;
  // Without the cache-flush bit: a goodbye withdraws this one record, not
  // the whole set it belongs to.
  for (auto& bytes :
       pack(0, kFlagResponse | kFlagAuthoritative, {}, goodbyes, {}, {}, kMaxPacketSize, false)) {
    queue(OutgoingPacket{std::move(bytes), interface.index, std::nullopt}, now);
  }
}

void Engine::send_pending(PendingResponse& pending, Clock::time_point now) {
  const NetworkInterface* interface = find_interface(pending.interface_index);
  if (interface == nullptr) return;
  // Filtered again at sending time, because follow-up packets may have added known answers since
  // the question was handled.
  remove_known(pending.answers, pending.known_answers);
  // Each record at most once a second per link; four times as often when
  // defending a name against a probe (RFC 6762 6).
  const milliseconds limit = pending.to_probe ? kProbeReplyRateLimit : kMulticastRateLimit;
  // A record multicast 400 ms ago is left out of an ordinary response but still sent in reply to a
  // probe, where silence could cost us the name.
  std::erase_if(pending.answers, [&](const ResourceRecord& record) {
    return multicast_within(interface->index, record, now, limit);
  });
  if (pending.answers.empty()) return;
  remove_present(pending.additionals, pending.answers);
  remove_known(pending.additionals, pending.known_answers);
  send_multicast(*interface, std::move(pending.answers), std::move(pending.additionals), now);
}

void Engine::send_multicast(const NetworkInterface& interface, std::vector<ResourceRecord> answers,
                            std::vector<ResourceRecord> additionals, Clock::time_point now) {
  set_cache_flush(answers, true);
  set_cache_flush(additionals, true);
  // Additionals are noted as well as answers, since listeners cache both. The times are kept per
  // interface, so sending on one link does not silence another.
  for (const auto* records : {&answers, &additionals}) {
    for (const ResourceRecord& record : *records)
      last_multicast_[{interface.index, record_key(record)}] = now;
  }
  for (auto& bytes : pack(0, kFlagResponse | kFlagAuthoritative, {}, answers, {}, additionals,
                          kMaxPacketSize, false)) {
    queue(OutgoingPacket{std::move(bytes), interface.index, std::nullopt}, now);
  }
}

void Engine::queue(OutgoingPacket packet, Clock::time_point now) {
  // Only multicasts are remembered, since only they loop back. The list is in sending order, so at
  // 64 entries the first one erased is the oldest.
  if (!packet.unicast_to) {
    if (recently_sent_.size() >= kMaxRememberedPackets)
      recently_sent_.erase(recently_sent_.begin());
    recently_sent_.push_back(SentPacket{packet.bytes, now});
  }
  outgoing_.push_back(std::move(packet));
}

// A record never multicast on this interface gives false. The bound is exclusive: with a window of
// 1000 ms, a record sent exactly 1000 ms ago may go out again.
bool Engine::multicast_within(unsigned interface_index, const ResourceRecord& record,
                              Clock::time_point now, Clock::duration window) const {
  const auto found = last_multicast_.find({interface_index, record_key(record)});
  return found != last_multicast_.end() && now - found->second < window;
}

// Both ends are included. The delays come from the generator seeded in the constructor, so the
// same seed and the same sequence of calls repeat them.
std::chrono::milliseconds Engine::random_ms(int low, int high) {
  return milliseconds(std::uniform_int_distribution<int>(low, high)(random_));
}

}  // namespace quorvel::mdns
