// The responder's protocol, driven with real packets on a simulated clock:
// probing, announcing, answering, conflicts and goodbyes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/mdns/dns_parser.h"
#include "platform/mdns/dns_writer.h"
#include "platform/mdns/engine.h"

namespace quorvel::mdns {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// For literals known to be valid names: value() is taken straight away, also while the constants
// below are being initialised.
DnsName name(const char* text) {
  return DnsName::from_text(text).value();
}

// These are the names description() must lead to. The instance name is its instance_name as one
// label, spaces included, in front of the service type.
const DnsName kType = name("_quorvel._tcp.local.");
const DnsName kInstance = name("quorvel on Lab_PC._quorvel._tcp.local.");
const DnsName kHost = name("quorvel-Lab-PC.local.");
// On the same /24 as the default interface, and sending from port 5353, which marks a full mDNS
// speaker. A query from another port is treated as one from a legacy resolver.
const Endpoint kPeer{{10, 99, 0, 2}, 5353};

NetworkInterface interface(unsigned index, Ipv4Bytes address, std::vector<Ipv6Bytes> ipv6 = {}) {
  return NetworkInterface{
      index, "if" + std::to_string(index), {Ipv4Address{address, {255, 255, 255, 0}}}, ipv6};
}

// Returns a fresh copy that passes every check, so a test can spoil one field without touching the
// others.
ServiceDescription description() {
  ServiceDescription service;
  service.service_type = "_quorvel._tcp.local.";
  service.instance_name = "quorvel on Lab_PC";
  service.host_name = "quorvel-Lab-PC.local.";
  service.port = 47801;
  service.txt = {{"v", "1"}, {"proto", "udp"}};
  return service;
}

// One packet the engine sent, kept both as sent (raw bytes, interface, destination) and parsed, so
// that tests can check routing and content together.
struct Sent {
  Clock::duration at;  // since the lab started
  OutgoingPacket packet;
  Message message;
};

// Returns the first record of that type and owner, or nullptr. The pointer leads into the given
// vector, so it is good only as long as that vector lives unchanged.
const ResourceRecord* find(const std::vector<ResourceRecord>& records, std::uint16_t type,
                           const DnsName& owner) {
  for (const ResourceRecord& record : records) {
    if (record.type == type && record.name == owner) return &record;
  }
  return nullptr;
}

// Sorted by type number, with duplicates kept, so expected lists must be written in that order: A
// 1, PTR 12, TXT 16, SRV 33, NSEC 47.
std::vector<std::uint16_t> types_of(const std::vector<ResourceRecord>& records) {
  std::vector<std::uint16_t> types;
  for (const ResourceRecord& record : records) types.push_back(record.type);
  std::sort(types.begin(), types.end());
  return types;
}

// Drives one engine on a clock that moves only in wait(). Tests feed packets in with deliver(),
// let time pass with wait(), and read what was sent with take(). Both deliver() and wait() collect
// the engine's output as they go, so each packet is stamped with the simulated moment it was
// produced.
class Lab {
 public:
  explicit Lab(std::vector<NetworkInterface> interfaces = {interface(2, {10, 99, 0, 1})},
               PortSharing sharing = PortSharing::kAlone)
      : engine_(7, sharing) {
    // Done in the body because engine_ is declared before now_: the clock has its starting value
    // only once all members are initialised.
    engine_.set_interfaces(std::move(interfaces), now_);
  }

  Engine& engine() { return engine_; }
  Clock::duration elapsed() const { return now_ - start_; }

  void register_service(const ServiceDescription& service = description()) {
    ASSERT_TRUE(engine_.add_service(service, now_).ok());
  }

  // Lets simulated time pass, running whatever falls due on the way.
  void wait(Clock::duration span) {
    // Time jumps from one due moment to the next instead of straight to the end, so packets carry
    // their exact times. next_due() is asked again on each round because running one step can
    // schedule another, and work due exactly at the end still runs.
    const Clock::time_point end = now_ + span;
    while (auto due = engine_.next_due()) {
      if (*due > end) break;
      // Something may already be overdue; max() keeps the clock from running backwards then.
      now_ = std::max(now_, *due);
      engine_.run_due(now_);
      collect();
    }
    // The clock lands on the end even when nothing was due, so elapsed() grows by exactly the span
    // asked for.
    now_ = end;
  }

  // Waits until probing and the first announcement are over.
  void establish() {
    // The first probe goes out within 250 ms and the announcement follows 750 ms after it, so one
    // second is just enough. Two more announcements are still to come, about 1 s and 3 s after the
    // first, and tests that need silence must wait for them.
    wait(seconds(1));
    ASSERT_TRUE(engine_.services().at(0).announced);
  }

  // Encodes the message to wire format first, so the engine's own parsing is part of what is
  // tested. The defaults describe a multicast packet from the neighbour on interface 2.
  void deliver(const Message& message, Endpoint from = kPeer, unsigned interface_index = 2,
               bool multicast = true) {
    deliver_bytes(write_message(message).value(), from, interface_index, multicast);
  }

  void deliver_bytes(const std::vector<std::uint8_t>& bytes, Endpoint from = kPeer,
                     unsigned interface_index = 2, bool multicast = true) {
    // The clock stands still here. Replies the engine makes at once are collected with the arrival
    // time, while delayed ones appear only during a later wait().
    engine_.receive(IncomingPacket{bytes, from, interface_index, multicast}, now_);
    collect();
  }

  // Empties the log as it hands it over, so the next call shows only what was sent since. Tests
  // call it and drop the result to forget earlier traffic.
  std::vector<Sent> take() { return std::exchange(sent_, {}); }

 private:
  // Returns void because ASSERT_TRUE needs that. Whatever the engine sends has to parse again,
  // which checks the encoding of every collected packet.
  void collect() {
    for (OutgoingPacket& packet : engine_.take_outgoing()) {
      // Parsed before the packet is moved into the log below, while its bytes are still there.
      Result<Message> message = parse_message(packet.bytes);
      ASSERT_TRUE(message.ok()) << message.error();
      sent_.push_back(Sent{now_ - start_, std::move(packet), std::move(message).value()});
    }
  }

  Engine engine_;
  // A fixed point rather than the real time, so that timing does not depend on when or how fast
  // the test runs.
  Clock::time_point start_ = Clock::time_point() + std::chrono::hours(1);
  Clock::time_point now_ = start_;
  std::vector<Sent> sent_;
};

// The known records go into the answer section, which is where a querier lists what it has cached.
// With records but no questions this makes the continuation of a truncated query.
Message query(std::vector<Question> questions, std::vector<ResourceRecord> known = {}) {
  Message m;
  m.questions = std::move(questions);
  m.answers = std::move(known);
  return m;
}

// With unicast set, the question carries the bit that asks for a direct reply, a so-called QU
// question.
Question ask(const DnsName& owner, std::uint16_t type, bool unicast = false) {
  return Question{owner, type, kClassIn, unicast};
}

// If the first probe leaves at t, the others follow at t+250 and t+500 ms, and the announcements
// at t+750, t+1750 and t+3750 ms. Ten seconds is well past the last, so the count of six also
// shows that nothing further is sent.
TEST(MdnsEngine, ProbesThreeTimesThenAnnouncesWithTheRightLifetimes) {
  Lab lab;
  lab.register_service();
  lab.wait(seconds(10));
  const std::vector<Sent> sent = lab.take();
  ASSERT_EQ(sent.size(), 6u);

  for (int i = 0; i < 3; ++i) {
    const Message& probe = sent[i].message;
    EXPECT_FALSE(probe.is_response());
    EXPECT_FALSE(sent[i].packet.unicast_to.has_value());
    ASSERT_EQ(probe.questions.size(), 2u);
    // Type ANY, because any record another host holds under the name is of interest, whatever its
    // type.
    for (const Question& q : probe.questions) {
      EXPECT_EQ(q.type, rrtype::kAny);
      EXPECT_TRUE(q.unicast_response);
    }
    EXPECT_EQ(probe.questions[0].name, kInstance);
    EXPECT_EQ(probe.questions[1].name, kHost);
    // Only the records this host claims for itself are proposed here. The PTR records are shared
    // with other hosts and need no probing, so they are absent.
    EXPECT_EQ(types_of(probe.authorities),
              (std::vector<std::uint16_t>{rrtype::kA, rrtype::kTxt, rrtype::kSrv}));
    if (i > 0) {
      EXPECT_EQ(sent[i].at - sent[i - 1].at, milliseconds(250));
    }
  }
  EXPECT_LE(sent[0].at, milliseconds(250));
  EXPECT_EQ(sent[3].at - sent[2].at, milliseconds(250));
  EXPECT_EQ(sent[4].at - sent[3].at, seconds(1));
  EXPECT_EQ(sent[5].at - sent[4].at, seconds(2));

  for (int i = 3; i < 6; ++i) {
    const Message& announcement = sent[i].message;
    EXPECT_TRUE(announcement.is_response());
    EXPECT_EQ(announcement.id, 0);
    const ResourceRecord* ptr = find(announcement.answers, rrtype::kPtr, kType);
    const ResourceRecord* enumeration =
        find(announcement.answers, rrtype::kPtr, name("_services._dns-sd._udp.local."));
    const ResourceRecord* srv = find(announcement.answers, rrtype::kSrv, kInstance);
    const ResourceRecord* txt = find(announcement.answers, rrtype::kTxt, kInstance);
    const ResourceRecord* a = find(announcement.answers, rrtype::kA, kHost);
    // Checked before any of these pointers is followed below.
    ASSERT_TRUE(ptr && enumeration && srv && txt && a);
    EXPECT_EQ(std::get<PtrData>(ptr->data).target, kInstance);
    // Unlike the browsing PTR, this one leads to the service type and not to the instance; it is
    // how browsers list which types exist.
    EXPECT_EQ(std::get<PtrData>(enumeration->data).target, kType);
    const SrvData& srv_data = std::get<SrvData>(srv->data);
    EXPECT_EQ(srv_data.port, 47801);
    EXPECT_EQ(srv_data.priority, 0);
    EXPECT_EQ(srv_data.weight, 0);
    EXPECT_EQ(srv_data.target, kHost);
    EXPECT_EQ(std::get<TxtData>(txt->data).strings, (std::vector<std::string>{"v=1", "proto=udp"}));
    EXPECT_EQ(std::get<Ipv4Data>(a->data).address, (Ipv4Bytes{10, 99, 0, 1}));
    // Lifetimes and cache-flush: shared PTRs 4500 s without, host records
    // 120 s with, TXT 4500 s with.
    EXPECT_EQ(ptr->ttl, 4500u);
    // Other hosts may own PTR records under the same name, and a cache-flush bit would make caches
    // throw those away as well.
    EXPECT_FALSE(ptr->cache_flush);
    EXPECT_EQ(enumeration->ttl, 4500u);
    EXPECT_EQ(srv->ttl, 120u);
    EXPECT_TRUE(srv->cache_flush);
    EXPECT_EQ(txt->ttl, 4500u);
    EXPECT_TRUE(txt->cache_flush);
    EXPECT_EQ(a->ttl, 120u);
    EXPECT_TRUE(a->cache_flush);
  }
}

// Unicast replies to a shared port may reach another process that has it open, so a responder that
// shares the port must ask for multicast replies.
TEST(MdnsEngine, AsksForUnicastRepliesToProbesOnlyWhenAloneOnThePort) {
  for (const PortSharing sharing : {PortSharing::kAlone, PortSharing::kShared}) {
    Lab lab({interface(2, {10, 99, 0, 1})}, sharing);
    lab.register_service();
    // The third probe is out by 750 ms at the latest. The count of three also needs the first
    // announcement, 750 ms after the first probe, to fall later than 800 ms.
    lab.wait(milliseconds(800));
    const std::vector<Sent> sent = lab.take();
    ASSERT_EQ(sent.size(), 3u);
    for (const Sent& probe : sent) {
      ASSERT_EQ(probe.message.questions.size(), 2u);
      for (const Question& q : probe.message.questions)
        EXPECT_EQ(q.unicast_response, sharing == PortSharing::kAlone);
    }
  }
}

TEST(MdnsEngine, SaysNothingForNamesStillBeingProbed) {
  Lab lab;
  lab.register_service();
  lab.wait(milliseconds(300));
  lab.take();
  lab.deliver(query({ask(kType, rrtype::kPtr), ask(kHost, rrtype::kA)}));
  // Longer than the 120 ms a shared answer may be held back, so a delayed reply would show up too.
  // Further probes are allowed in this time, so only responses count as failures.
  lab.wait(milliseconds(200));
  for (const Sent& sent : lab.take()) EXPECT_FALSE(sent.message.is_response());
}

TEST(MdnsEngine, AnswersEachQuestionWithTheRecordsABrowserNeeds) {
  // Both type lists are in the order types_of() gives. An empty answers list means that no packet
  // at all may be sent.
  const struct Case {
    const char* what;
    Question question;
    std::vector<std::uint16_t> answers;
    std::vector<std::uint16_t> additionals;
    bool delayed;  // shared records wait 20-120 ms for other responders
  } cases[] = {
      {"browse",
       ask(kType, rrtype::kPtr),
       {rrtype::kPtr},
       {rrtype::kA, rrtype::kTxt, rrtype::kSrv, rrtype::kNsec},
       true},
      {"service types",
       ask(name("_services._dns-sd._udp.local."), rrtype::kPtr),
       {rrtype::kPtr},
       {},
       true},
      {"resolve", ask(kInstance, rrtype::kSrv), {rrtype::kSrv}, {rrtype::kA, rrtype::kNsec}, false},
      {"txt", ask(kInstance, rrtype::kTxt), {rrtype::kTxt}, {}, false},
      {"any on the instance",
       ask(kInstance, rrtype::kAny),
       {rrtype::kTxt, rrtype::kSrv},
       {rrtype::kA, rrtype::kNsec},
       false},
      {"address", ask(kHost, rrtype::kA), {rrtype::kA}, {rrtype::kNsec}, false},
      {"address in other case",
       ask(name("QUORVEL-lab-pc.LOCAL."), rrtype::kA),
       {rrtype::kA},
       {rrtype::kNsec},
       false},
      {"no IPv6 here: NSEC", ask(kHost, rrtype::kAaaa), {rrtype::kNsec}, {}, false},
      {"no such type on the instance: NSEC",
       ask(kInstance, rrtype::kA),
       {rrtype::kNsec},
       {},
       false},
      {"another service type", ask(name("_other._tcp.local."), rrtype::kPtr), {}, {}, false},
      {"another host", ask(name("somebody.local."), rrtype::kA), {}, {}, false},
      {"class CH", Question{kHost, rrtype::kA, 3, false}, {}, {}, false},
  };
  // Each case gets its own engine, so a record multicast for one question cannot be held back by
  // the rate limit in the next.
  for (const Case& c : cases) {
    Lab lab;
    lab.register_service();
    lab.establish();
    lab.wait(seconds(5));  // announcements over and past the once-a-second limit
    lab.take();
    const Clock::duration asked_at = lab.elapsed();
    lab.deliver(query({c.question}));
    lab.wait(milliseconds(200));
    const std::vector<Sent> sent = lab.take();
    if (c.answers.empty()) {
      EXPECT_TRUE(sent.empty()) << c.what;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.what;
    const Message& reply = sent[0].message;
    // None of these questions asks for unicast, so the reply goes to everyone on the link.
    EXPECT_FALSE(sent[0].packet.unicast_to.has_value()) << c.what;
    EXPECT_EQ(types_of(reply.answers), c.answers) << c.what;
    EXPECT_EQ(types_of(reply.additionals), c.additionals) << c.what;
    const Clock::duration delay = sent[0].at - asked_at;
    if (c.delayed) {
      EXPECT_GE(delay, milliseconds(20)) << c.what;
      EXPECT_LE(delay, milliseconds(120)) << c.what;
    } else {
      // Records that only this host can hold need no waiting. deliver() does not move the clock,
      // so an immediate reply has a delay of exactly zero.
      EXPECT_EQ(delay, Clock::duration(0)) << c.what;
    }
    for (const ResourceRecord& record : reply.answers) {
      // An NSEC record says which types exist under a name and thereby denies the rest. The host
      // has only an A record, as this interface has no IPv6 address; the instance has TXT and SRV.
      if (record.type == rrtype::kNsec) {
        const NsecData& nsec = std::get<NsecData>(record.data);
        EXPECT_EQ(nsec.next, record.name) << c.what;
        const bool host = record.name == kHost;
        const std::vector<std::uint16_t> expected =
            host ? std::vector<std::uint16_t>{rrtype::kA}
                 : std::vector<std::uint16_t>{rrtype::kTxt, rrtype::kSrv};
        EXPECT_EQ(nsec.types, expected) << c.what;
      }
    }
  }
}

TEST(MdnsEngine, LeavesOutWhatTheQuerierAlreadyKnows) {
  const struct Case {
    DnsName known_target;
    std::uint32_t known_ttl;
    bool answered;
  } cases[] = {
      {name("someone else._quorvel._tcp.local."), 4500, true},  // a different record
      {kInstance, 4500, false},
      {kInstance, 2250, false},  // exactly half the lifetime still counts
      {kInstance, 2249, true},
  };
  for (const Case& c : cases) {
    Lab lab;
    lab.register_service();
    lab.establish();
    lab.wait(seconds(5));
    lab.take();
    // The TTL on a known answer is the time it has left in the querier's cache. At 2250 of 4500
    // seconds the engine stays silent; at 2249 it answers, so that the cache is refreshed in time.
    lab.deliver(query({ask(kType, rrtype::kPtr)}, {make_ptr(kType, c.known_target, c.known_ttl)}));
    lab.wait(milliseconds(200));
    EXPECT_EQ(lab.take().size(), c.answered ? 1u : 0u)
        << c.known_target.to_text() << " " << c.known_ttl;
  }
}

TEST(MdnsEngine, WaitsForTheRestOfTruncatedKnownAnswers) {
  Lab lab;
  lab.register_service();
  lab.establish();
  lab.wait(seconds(5));
  lab.take();
  Message first = query({ask(kType, rrtype::kPtr)});
  // The flag tells the responder that more known answers follow in another packet, so it must not
  // answer yet.
  first.flags = kFlagTruncated;
  lab.deliver(first);
  // Silence at 300 ms already shows the longer wait, since an ordinary shared answer would have
  // left by 120 ms.
  lab.wait(milliseconds(300));
  EXPECT_TRUE(lab.take().empty());
  // No question this time: the packet is tied to the earlier one by coming from the same sender,
  // and its known answer removes the only reply.
  lab.deliver(query({}, {make_ptr(kType, kInstance, 4500)}));
  lab.wait(seconds(1));
  EXPECT_TRUE(lab.take().empty());

  // The same without the continuation: answered after 400-500 ms.
  lab.deliver(first);
  // Read after the delivery, which is the same moment, because deliver() leaves the clock alone.
  const Clock::duration asked = lab.elapsed();
  lab.wait(seconds(1));
  const std::vector<Sent> sent = lab.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_GE(sent[0].at - asked, milliseconds(400));
  EXPECT_LE(sent[0].at - asked, milliseconds(500));
}

TEST(MdnsEngine, MulticastsARecordAtMostOnceASecond) {
  Lab lab;
  lab.register_service();
  lab.establish();
  lab.wait(seconds(5));
  lab.take();
  lab.deliver(query({ask(kType, rrtype::kPtr)}));
  // The first reply leaves 20 to 120 ms after its question, so the second question, at 300 ms,
  // falls within the same second and gets no multicast of its own.
  lab.wait(milliseconds(300));
  lab.deliver(query({ask(kType, rrtype::kPtr)}));
  lab.wait(milliseconds(300));
  EXPECT_EQ(lab.take().size(), 1u);
  // The third question comes 1.6 s after the first, more than a second after the only reply, so it
  // is answered again.
  lab.wait(seconds(1));
  lab.deliver(query({ask(kType, rrtype::kPtr)}));
  lab.wait(milliseconds(300));
  EXPECT_EQ(lab.take().size(), 1u);
}

TEST(MdnsEngine, RepliesByUnicastToQuestionsThatAskForIt) {
  Lab lab;
  lab.register_service();
  lab.establish();
  lab.take();
  // Just announced: a QU question gets a unicast reply with the query's ID.
  Message qu = query({ask(kInstance, rrtype::kSrv, true)});
  // Multicast messages carry ID 0, but a unicast reply has to repeat the ID so that the querier
  // can match it.
  qu.id = 0x4242;
  lab.deliver(qu);
  std::vector<Sent> sent = lab.take();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].packet.unicast_to.has_value());
  EXPECT_EQ(*sent[0].packet.unicast_to, kPeer);
  EXPECT_EQ(sent[0].message.id, 0x4242);
  EXPECT_EQ(types_of(sent[0].message.answers), std::vector<std::uint16_t>{rrtype::kSrv});

  // Not multicast for over a quarter of its 120 s lifetime: the reply is
  // multicast to refresh every cache on the link.
  lab.wait(seconds(40));  // the last announcement went out about 3 s after the first
  lab.take();
  // A quarter of 120 s is 30 s, and the last multicast of the SRV record is now about 37 s old.
  // The same question therefore gets a multicast reply this time.
  lab.deliver(qu);
  sent = lab.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].packet.unicast_to.has_value());
}

TEST(MdnsEngine, AnswersLegacyResolversTheWayTheyExpect) {
  Lab lab;
  lab.register_service();
  lab.establish();
  lab.wait(seconds(5));
  lab.take();
  // The source port is not 5353, which is how the engine recognises a plain DNS resolver that
  // knows nothing of multicast DNS.
  const Endpoint resolver{{10, 99, 0, 2}, 40000};
  Message legacy = query({ask(kHost, rrtype::kA)});
  legacy.id = 0xBEEF;
  // The way the query arrives makes no difference as long as the sender is on the link.
  for (const bool multicast : {true, false}) {
    lab.deliver(legacy, resolver, 2, multicast);
    const std::vector<Sent> sent = lab.take();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].packet.unicast_to.has_value());
    EXPECT_EQ(*sent[0].packet.unicast_to, resolver);
    const Message& reply = sent[0].message;
    EXPECT_EQ(reply.id, 0xBEEF);
    EXPECT_TRUE(reply.is_response());
    // Ordinary resolvers expect the ID and the question to be repeated. The TTL is cut to 10 s
    // because such a resolver does not follow later announcements, and the cache-flush bit would
    // look like an unknown class to it.
    EXPECT_EQ(reply.questions, legacy.questions);
    ASSERT_EQ(reply.answers.size(), 1u);
    EXPECT_EQ(reply.answers[0].ttl, 10u);
    for (const auto* section : {&reply.answers, &reply.additionals}) {
      for (const ResourceRecord& record : *section) EXPECT_FALSE(record.cache_flush);
    }
  }
  // A direct query from beyond the link is not answered (RFC 6762 11).
  lab.deliver(legacy, Endpoint{{192, 0, 2, 7}, 40000}, 2, false);
  EXPECT_TRUE(lab.take().empty());
}

TEST(MdnsEngine, AnswersWithTheAddressesOfTheInterfaceAsked) {
  const Ipv6Bytes link_local{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  Lab lab({interface(2, {10, 99, 0, 1}), interface(3, {192, 168, 5, 7}, {link_local})});
  lab.register_service();
  lab.establish();
  lab.wait(seconds(5));
  for (const Sent& sent : lab.take()) {
    // Probes have their records in the authority section, so only announcements are looked at
    // here.
    if (!sent.message.is_response()) continue;
    const ResourceRecord* a = find(sent.message.answers, rrtype::kA, kHost);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::get<Ipv4Data>(a->data).address, sent.packet.interface_index == 2
                                                       ? (Ipv4Bytes{10, 99, 0, 1})
                                                       : (Ipv4Bytes{192, 168, 5, 7}));
    // Must hold in both directions: AAAA on interface 3, which has an IPv6 address, and none on
    // interface 2, which has not.
    EXPECT_EQ(find(sent.message.answers, rrtype::kAaaa, kHost) != nullptr,
              sent.packet.interface_index == 3);
  }

  lab.deliver(query({ask(kHost, rrtype::kA)}), Endpoint{{192, 168, 5, 9}, 5353}, 3);
  std::vector<Sent> sent = lab.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].packet.interface_index, 3u);
  ASSERT_EQ(sent[0].message.answers.size(), 1u);
  EXPECT_EQ(std::get<Ipv4Data>(sent[0].message.answers[0].data).address,
            (Ipv4Bytes{192, 168, 5, 7}));
  // With both address types present there is nothing to deny, so the AAAA record takes the place
  // that the NSEC record has on an IPv4-only interface.
  ASSERT_EQ(sent[0].message.additionals.size(), 1u);
  EXPECT_EQ(std::get<Ipv6Data>(sent[0].message.additionals[0].data).address, link_local);

  lab.deliver(query({ask(kHost, rrtype::kAaaa)}), kPeer, 2);
  sent = lab.take();
  ASSERT_EQ(sent.size(), 1u);
  // The IPv6 address of interface 3 must not leak into this answer: for interface 2, the record
  // does not exist.
  EXPECT_EQ(types_of(sent[0].message.answers), std::vector<std::uint16_t>{rrtype::kNsec});
}

// Marked as an authoritative response, so the engine takes the records as claims by their sender
// and not as known answers in a query.
Message response(std::vector<ResourceRecord> answers) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers = std::move(answers);
  return m;
}

// Only the contested name changes: the instance gets " (2)", the host "-2". Names compare without
// regard to case, while a record with our own data or with a TTL of 0 takes nothing from us.
TEST(MdnsEngine, TakesTheNextNameWhenARivalHoldsOne) {
  const struct Case {
    const char* what;
    ResourceRecord rival;
    const char* instance;
    const char* host;
  } cases[] = {
      {"instance taken", make_srv(kInstance, 1234, name("peer.local."), 120),
       "quorvel on Lab_PC (2)", "quorvel-Lab-PC.local."},
      {"host taken", make_a(kHost, {10, 99, 0, 77}, 120), "quorvel on Lab_PC",
       "quorvel-Lab-PC-2.local."},
      {"host taken, other case", make_a(name("QUORVEL-LAB-PC.local."), {10, 99, 0, 77}, 120),
       "quorvel on Lab_PC", "quorvel-Lab-PC-2.local."},
      {"same data is no rival", make_a(kHost, {10, 99, 0, 1}, 120), "quorvel on Lab_PC",
       "quorvel-Lab-PC.local."},
      {"a goodbye claims nothing", make_a(kHost, {10, 99, 0, 77}, 0), "quorvel on Lab_PC",
       "quorvel-Lab-PC.local."},
  };
  for (const Case& c : cases) {
    Lab lab;
    lab.register_service();
    lab.wait(milliseconds(300));  // one probe out
    lab.deliver(response({c.rival}));
    // Long enough to probe for the new name from the start and announce it.
    lab.wait(seconds(5));
    const auto status = lab.engine().services().at(0);
    EXPECT_EQ(status.instance_name, c.instance) << c.what;
    EXPECT_EQ(status.host_name, c.host) << c.what;
    EXPECT_TRUE(status.announced) << c.what;
    // What is announced carries the names that were chosen.
    const std::vector<Sent> sent = lab.take();
    const Message& last = sent.back().message;
    ASSERT_TRUE(last.is_response()) << c.what;
    const DnsName instance = kType.prepend(c.instance);
    const ResourceRecord* srv = find(last.answers, rrtype::kSrv, instance);
    ASSERT_NE(srv, nullptr) << c.what;
    // The SRV record has to follow a renamed host. If the host was taken, it must point to
    // quorvel-Lab-PC-2.local., or clients would connect to the rival.
    EXPECT_EQ(std::get<SrvData>(srv->data).target, name(c.host)) << c.what;
    EXPECT_NE(find(last.answers, rrtype::kA, name(c.host)), nullptr) << c.what;
  }
}

TEST(MdnsEngine, CountsOnAfterEachConflict) {
  Lab lab;
  lab.register_service();
  // Each round claims the name being tried at that moment. Claiming "quorvel on Lab_PC" leads to
  // "(2)", claiming "(2)" leads to "(3)", and so on: the number is replaced, not added once more.
  for (int n = 2; n <= 4; ++n) {
    lab.wait(milliseconds(300));
    lab.deliver(response({make_srv(lab.engine().services()[0].instance_name == "quorvel on Lab_PC"
                                       ? kInstance
                                       : kType.prepend(lab.engine().services()[0].instance_name),
                                   1, name("peer.local."), 120)}));
    EXPECT_EQ(lab.engine().services()[0].instance_name,
              "quorvel on Lab_PC (" + std::to_string(n) + ")");
  }
}

TEST(MdnsEngine, ConflictsOnAnEstablishedNameCountTowardTheProbingBackOff) {
  // A rival that claims each name once we announce it, and answers our
  // probes for it: every second conflict is one on a name we held. Fifteen
  // within ten seconds, and the next probe waits five seconds.
  Lab lab;
  lab.register_service();
  const auto rival_for = [&](const std::string& instance) {
    return response({make_srv(kType.prepend(instance), 1, name("peer.local."), 120)});
  };
  Clock::duration first_conflict{}, last_conflict{};
  for (int conflict = 1; conflict <= 15; ++conflict) {
    if (conflict % 2 == 1) {
      // Polls in steps of 50 ms, for at most 2 s, so each conflict strikes soon after the name is
      // announced. Waiting a fixed, longer time would stretch the fifteen conflicts beyond ten
      // seconds.
      for (int i = 0; i < 40 && !lab.engine().services()[0].announced; ++i)
        lab.wait(milliseconds(50));
      ASSERT_TRUE(lab.engine().services()[0].announced) << conflict;
    } else {
      lab.wait(milliseconds(50));  // a probe for the held name went out
      ASSERT_FALSE(lab.engine().services()[0].announced) << conflict;
    }
    // Clears earlier traffic, so that what is taken after the delivery is purely the reaction to
    // this conflict.
    lab.take();
    last_conflict = lab.elapsed();
    if (conflict == 1) first_conflict = last_conflict;
    lab.deliver(rival_for(lab.engine().services()[0].instance_name));
    const std::vector<Sent> sent = lab.take();
    // The fifteenth conflict is left out because it triggers the back-off, and no probe may follow
    // at once.
    if (conflict % 2 == 1 && conflict < 15) {
      // Held names are checked again at once.
      ASSERT_FALSE(sent.empty()) << conflict;
      EXPECT_FALSE(sent[0].message.is_response()) << conflict;
    }
  }
  // A precondition for the check below: conflicts spread over more than ten seconds would not
  // bring on the back-off.
  ASSERT_LE(last_conflict - first_conflict, seconds(10));
  // Twice the back-off time, so that the postponed probe is certain to appear in the log.
  lab.wait(seconds(10));
  const std::vector<Sent> after = lab.take();
  const auto probe = std::find_if(after.begin(), after.end(),
                                  [](const Sent& s) { return !s.message.is_response(); });
  ASSERT_NE(probe, after.end());
  EXPECT_GE(probe->at - last_conflict, seconds(5));
}

TEST(MdnsEngine, SimultaneousProbesAreSettledByComparingTheRecords) {
  const struct Case {
    const char* what;
    std::uint16_t rival_port;  // our SRV carries 47801; a higher port sorts later and wins
    bool we_defer;
  } cases[] = {{"rival data later: we defer", 65535, true},
               {"rival data earlier: we go on", 1, false}};
  for (const Case& c : cases) {
    Lab lab;
    lab.register_service();
    lab.wait(milliseconds(300));
    lab.take();
    Message rival_probe = query({ask(kInstance, rrtype::kAny, true)});
    // The TXT data equals ours, so the SRV port decides. Compared as bytes, 65535 (FF FF) is later
    // than our 47801 (BA B9), and 1 (00 01) is earlier.
    rival_probe.authorities = {make_srv(kInstance, c.rival_port, kHost, 120),
                               make_txt(kInstance, {"v=1", "proto=udp"}, 4500)};
    const Clock::duration probed_at = lab.elapsed();
    lab.deliver(rival_probe);
    lab.wait(seconds(2));
    const std::vector<Sent> sent = lab.take();
    ASSERT_FALSE(sent.empty()) << c.what;
    if (c.we_defer) {
      // Quiet for a second, then probing starts over (three probes).
      EXPECT_GE(sent[0].at - probed_at, seconds(1)) << c.what;
      EXPECT_FALSE(sent[0].message.is_response()) << c.what;
      EXPECT_FALSE(sent[2].message.is_response()) << c.what;
    } else {
      // Probing goes on as planned: the remaining probes, then announcing.
      EXPECT_LT(sent[0].at - probed_at, milliseconds(250)) << c.what;
      EXPECT_TRUE(lab.engine().services()[0].announced) << c.what;
    }
    // Losing this comparison costs only time. The name stays, since a rival that is still probing
    // does not own it yet; only a response from an owner forces a new one.
    EXPECT_EQ(lab.engine().services()[0].instance_name, "quorvel on Lab_PC") << c.what;
  }
}

TEST(MdnsEngine, IgnoresItsOwnPacketsComingBackOnAnotherInterface) {
  // Two interfaces on one link: our probe from interface 2 (claiming
  // 192.168.5.7) arrives on interface 3, where we claim 10.99.0.1, which
  // sorts earlier. Taken for a rival it would make us defer.
  Lab lab({interface(2, {192, 168, 5, 7}), interface(3, {10, 99, 0, 1})});
  lab.register_service();
  // The first probe leaves within 250 ms, so at least one is in the log by now.
  lab.wait(milliseconds(260));
  const std::vector<Sent> probes = lab.take();
  ASSERT_FALSE(probes.empty());
  for (const Sent& probe : probes) {
    // The original bytes are played back, not a fresh encoding, so the packet is identical to the
    // one that was sent.
    lab.deliver_bytes(probe.packet.bytes, Endpoint{{192, 168, 5, 7}, 5353}, 3);
  }
  lab.wait(seconds(1));
  // Deferring would have kept the engine quiet for a second from the 260 ms mark, with probing
  // still to be done after that, so being announced by now rules it out.
  EXPECT_TRUE(lab.engine().services()[0].announced);
}

TEST(MdnsEngine, DefendsItsNamesAndProbesAgainWhenChallenged) {
  Lab lab;
  lab.register_service();
  lab.establish();
  lab.wait(seconds(5));
  lab.take();
  // Another host probes for our host name: we answer at once.
  Message probe = query({ask(kHost, rrtype::kAny, true)});
  // The authority section carries the data the prober wants to use; its address differs from ours,
  // so this is a real rival.
  probe.authorities = {make_a(kHost, {10, 99, 0, 77}, 120)};
  lab.deliver(probe);
  // Taken without any wait(), so the defence has to be sent at the very moment the probe arrives.
  // A delay could let the rival finish probing and take the name.
  std::vector<Sent> sent = lab.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(find(sent[0].message.answers, rrtype::kA, kHost), nullptr);

  // Another host claims our instance name with other data: we check again
  // by probing, and keep the name while nobody answers for it.
  lab.deliver(response({make_srv(kInstance, 1, name("peer.local."), 120)}));
  lab.wait(seconds(2));
  sent = lab.take();
  ASSERT_FALSE(sent.empty());
  EXPECT_FALSE(sent[0].message.is_response());
  EXPECT_EQ(sent[0].message.questions[0].name, kInstance);
  // One claim does not cost us an established name. It is given up only if someone answers the new
  // probes, and nobody does here.
  EXPECT_EQ(lab.engine().services()[0].instance_name, "quorvel on Lab_PC");
}

TEST(MdnsEngine, SaysGoodbyeOnlyForWhatItAnnounced) {
  Lab lab;
  lab.register_service();
  lab.wait(milliseconds(300));
  lab.take();
  lab.engine().say_goodbye(Clock::now());
  // Nothing was announced during probing, so no cache holds a record that would need withdrawing.
  EXPECT_TRUE(lab.engine().take_outgoing().empty());

  Lab announced;
  announced.register_service();
  announced.establish();
  announced.take();
  announced.engine().say_goodbye(Clock::now());
  // Read from the engine directly, because the lab collects only in deliver() and wait().
  const std::vector<OutgoingPacket> goodbyes = announced.engine().take_outgoing();
  ASSERT_EQ(goodbyes.size(), 1u);
  const Message message = parse_message(goodbyes[0].bytes).value();
  EXPECT_TRUE(message.is_response());
  EXPECT_EQ(types_of(message.answers),
            (std::vector<std::uint16_t>{rrtype::kA, rrtype::kPtr, rrtype::kPtr, rrtype::kTxt,
                                        rrtype::kSrv}));
  for (const ResourceRecord& record : message.answers) {
    // A TTL of 0 tells caches to drop the record. The two PTRs in the list are the browsing record
    // and the service type enumeration.
    EXPECT_EQ(record.ttl, 0u);
    EXPECT_FALSE(record.cache_flush);
  }
}

TEST(MdnsEngine, WithdrawsAndAnnouncesWhenAddressesChange) {
  Lab lab;
  lab.register_service();
  lab.establish();
  lab.wait(seconds(5));
  lab.take();
  lab.engine().set_interfaces({interface(2, {10, 99, 0, 5})},
                              Clock::time_point() + std::chrono::hours(1));
  lab.wait(seconds(4));
  const std::vector<Sent> sent = lab.take();
  // One goodbye and at least two announcements.
  ASSERT_GE(sent.size(), 3u);
  // First the old address leaves, then the new one is announced, twice or more.
  ASSERT_EQ(sent[0].message.answers.size(), 1u);
  EXPECT_EQ(sent[0].message.answers[0].ttl, 0u);
  EXPECT_EQ(std::get<Ipv4Data>(sent[0].message.answers[0].data).address, (Ipv4Bytes{10, 99, 0, 1}));
  for (std::size_t i = 1; i < sent.size(); ++i) {
    const ResourceRecord* a = find(sent[i].message.answers, rrtype::kA, kHost);
    // Every later packet has to hold the new address as an answer. A probe has no answers, so this
    // also shows that a changed address does not start probing again.
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::get<Ipv4Data>(a->data).address, (Ipv4Bytes{10, 99, 0, 5}));
    EXPECT_EQ(a->ttl, 120u);
  }
}

TEST(MdnsEngine, ProbesAgainOnANewInterface) {
  Lab lab;
  lab.register_service();
  lab.establish();
  lab.wait(seconds(5));
  lab.take();
  lab.engine().set_interfaces({interface(2, {10, 99, 0, 1}), interface(4, {172, 16, 0, 1})},
                              Clock::time_point() + std::chrono::hours(1));
  lab.wait(seconds(3));
  const std::vector<Sent> sent = lab.take();
  ASSERT_FALSE(sent.empty());
  // The names were checked only on the link of interface 2. Someone on the new link may hold them
  // already, so probing has to come before announcing there.
  EXPECT_FALSE(sent[0].message.is_response());
  bool announced_on_new = false;
  for (const Sent& s : sent)
    announced_on_new |= s.message.is_response() && s.packet.interface_index == 4;
  EXPECT_TRUE(announced_on_new);
}

TEST(MdnsEngine, SurvivesGarbage) {
  Lab lab;
  lab.register_service();
  lab.establish();
  lab.wait(seconds(5));
  lab.take();
  // Malformed input is dropped without a reply: a packet without content, one shorter than the
  // 12-byte header, and names whose compression pointers lead nowhere useful. Following a pointer
  // to itself without a limit would never end.
  const std::vector<std::vector<std::uint8_t>> packets = {
      {},
      {0xFF},
      std::vector<std::uint8_t>(12, 0xFF),
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12, 0,
       1},  // question that points at itself
      std::vector<std::uint8_t>(9000, 0xC0),
  };
  for (const auto& packet : packets) lab.deliver_bytes(packet);
  lab.wait(seconds(1));
  EXPECT_TRUE(lab.take().empty());
}

TEST(MdnsEngine, RefusesDescriptionsThatCannotBeNames) {
  const struct Case {
    const char* what;
    // Spoils one field of an otherwise valid description, so a refusal can only come from that
    // field. The lambdas capture nothing and therefore convert to a plain function pointer.
    void (*change)(ServiceDescription&);
  } cases[] = {
      {"empty instance", [](ServiceDescription& s) { s.instance_name.clear(); }},
      {"instance over 63 bytes", [](ServiceDescription& s) { s.instance_name.assign(64, 'x'); }},
      {"host with an empty label", [](ServiceDescription& s) { s.host_name = "a..local."; }},
      {"host without a domain", [](ServiceDescription& s) { s.host_name = "alone"; }},
      {"type with a long label",
       [](ServiceDescription& s) { s.service_type = std::string(64, 't') + ".local."; }},
      {"TXT entry over 255 bytes",
       [](ServiceDescription& s) {
         // An entry is sent as key=value with a one-byte length: "k=" and 254 bytes make 256, one
         // more than fits.
         s.txt = {{"k", std::string(254, 'v')}};
       }},
      {"TXT key with =",
       [](ServiceDescription& s) {
         // The first = ends the key, so a reader would take "a=b=c" as key a with value "b=c".
         s.txt = {{"a=b", "c"}};
       }},
  };
  for (const Case& c : cases) {
    ServiceDescription service = description();
    c.change(service);
    EXPECT_FALSE(check_service_description(service).ok()) << c.what;
    // The engine has to refuse on its own account as well, even if the caller did not run the
    // check first.
    Engine engine(1);
    EXPECT_FALSE(engine.add_service(service, Clock::now()).ok()) << c.what;
  }
  // The unchanged description passes, which shows that the refusals above come from the changes.
  EXPECT_TRUE(check_service_description(description()).ok());
}

}  // namespace
}  // namespace quorvel::mdns

namespace quorvel::mdns {
namespace {

// A label holds at most 63 bytes, so the base shrinks to make room for the suffix. For 63 times x,
// " (2)" takes 4 bytes and leaves 59, while "-2" takes 2 and leaves 61. Number 1 adds no suffix.
TEST(MdnsNames, NumberedNamesStayWithinOneLabel) {
  // With the "a" in front this makes exactly 63 bytes. Beside " (3)" there is room for 59, which
  // is the "a" and 29 whole characters; beside "-3" for 61, the "a" and 30.
  std::string umlauts;
  for (int i = 0; i < 31; ++i) umlauts += "\xC3\xBC";  // 62 bytes
  const struct Case {
    std::string base;
    unsigned number;
    std::string instance;
    std::string host;
  } cases[] = {
      {"quorvel on Lab_PC", 1, "quorvel on Lab_PC", "quorvel on Lab_PC"},
      {"quorvel on Lab_PC", 2, "quorvel on Lab_PC (2)", "quorvel on Lab_PC-2"},
      {"quorvel on Lab_PC", 12, "quorvel on Lab_PC (12)", "quorvel on Lab_PC-12"},
      // Room is made at the end of the base, never inside a character.
      {std::string(63, 'x'), 2, std::string(59, 'x') + " (2)", std::string(61, 'x') + "-2"},
      {"a" + umlauts, 3, "a" + umlauts.substr(0, 58) + " (3)", "a" + umlauts.substr(0, 60) + "-3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(numbered_instance_label(c.base, c.number), c.instance) << c.base << " " << c.number;
    EXPECT_EQ(numbered_host_label(c.base, c.number), c.host) << c.base << " " << c.number;
  }
}

}  // namespace
}  // namespace quorvel::mdns
