// DNS messages: writing, reading back, compression and hostile input.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/mdns/dns_parser.h"
#include "platform/mdns/dns_writer.h"

namespace quorvel::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Takes the value without looking at ok(), so pass it only text that from_text accepts.
DnsName dns_name(const char* text) {
  return DnsName::from_text(text).value();
}

// Holds one record for each kind of data used in these tests, raw bytes included, spread over the
// three record sections. The NSEC record has to stay second among the additionals, because the
// round-trip test picks it by index.
Message sample_message() {
  Message m;
  m.id = 0x1234;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back(
      Question{dns_name("quorvel on Lab_PC._quorvel._tcp.local."), rrtype::kAny, kClassIn, true});
  m.answers.push_back(make_ptr(dns_name("_quorvel._tcp.local."),
                               dns_name("quorvel on Lab_PC._quorvel._tcp.local."), 4500));
  ResourceRecord srv = make_srv(dns_name("quorvel on Lab_PC._quorvel._tcp.local."), 47801,
                                dns_name("quorvel-Lab-PC.local."), 120);
  srv.cache_flush = true;
  m.answers.push_back(srv);
  m.answers.push_back(
      make_txt(dns_name("quorvel on Lab_PC._quorvel._tcp.local."), {"v=1", "proto=udp", ""}, 4500));
  m.authorities.push_back(make_a(dns_name("quorvel-Lab-PC.local."), {10, 99, 0, 1}, 120));
  m.additionals.push_back(make_aaaa(dns_name("quorvel-Lab-PC.local."),
                                    {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, 120));
  // The types are given out of order, yet they are expected back ascending. 1234 is 4 * 256 + 210,
  // so its bit lies in NSEC window 4, while A (1) and AAAA (28) share window 0.
  m.additionals.push_back(
      make_nsec(dns_name("quorvel-Lab-PC.local."), {rrtype::kAaaa, rrtype::kA, 1234}, 120));
  m.additionals.push_back(
      ResourceRecord{dns_name("x.local."), 99, kClassIn, false, 7, RawData{{1, 2, 3}}});
  return m;
}

TEST(DnsMessage, WrittenMessageReadsBackEqual) {
  const Message original = sample_message();
  const Result<Bytes> bytes = write_message(original);
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  const Result<Message> parsed = parse_message(*bytes);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(*parsed, original);
  // The NSEC type beyond the first window survived.
  const auto& nsec = std::get<NsecData>(parsed->additionals[1].data);
  EXPECT_EQ(nsec.types, (std::vector<std::uint16_t>{rrtype::kA, rrtype::kAaaa, 1234}));
}

TEST(DnsMessage, RepeatedNamesBecomePointers) {
  // Two records for the same long name: the second owner name, and the
  // common suffix of the PTR target, cost two bytes each.
  const DnsName long_name = dns_name("a-rather-long-instance-name._quorvel._tcp.local.");
  Message once;
  once.answers.push_back(make_txt(long_name, {"v=1"}, 1));
  Message twice = once;
  twice.answers.push_back(make_txt(long_name, {"v=2"}, 1));
  const Bytes one = write_message(once).value();
  const Bytes two = write_message(twice).value();
  const std::size_t record_without_name = 2 + 2 + 4 + 2 + 4;  // type, class, ttl, length, "\x03v=2"
  EXPECT_EQ(two.size() - one.size(), 2 + record_without_name);
  EXPECT_EQ(parse_message(two).value(), twice);

  Message with_target;
  with_target.answers.push_back(make_ptr(dns_name("_quorvel._tcp.local."), long_name, 1));
  const Bytes ptr = write_message(with_target).value();
  // The target repeats "_quorvel._tcp.local." after its first label.
  const std::size_t uncompressed =
      12 + dns_name("_quorvel._tcp.local.").wire_length() + 10 + long_name.wire_length();
  // In numbers: the header is 12 bytes, the owner 21, the fixed fields 10 and the target 49,
  // together 92. Replacing the target's last 21 bytes by a two-byte pointer leaves 73.
  EXPECT_EQ(ptr.size(), uncompressed - dns_name("_quorvel._tcp.local.").wire_length() + 2);
  EXPECT_EQ(parse_message(ptr).value(), with_target);
}

// Names compare equal without regard to ASCII case, so a writer matching suffixes that way could
// point the second name at the first and turn "lab" into "Lab". The labels are compared as strings
// because DnsName equality would not notice.
TEST(DnsMessage, CompressionKeepsTheCaseOfEachName) {
  Message m;
  m.answers.push_back(make_txt(dns_name("Lab.local."), {"a"}, 1));
  m.answers.push_back(make_txt(dns_name("lab.local."), {"b"}, 1));
  const Message parsed = parse_message(write_message(m).value()).value();
  EXPECT_EQ(parsed.answers[0].name.labels()[0], "Lab");
  EXPECT_EQ(parsed.answers[1].name.labels()[0], "lab");
}

TEST(DnsMessage, NamesCompareWithoutAsciiCaseOnly) {
  EXPECT_EQ(dns_name("Quorvel-LAB.Local."), dns_name("quorvel-lab.local."));
  EXPECT_FALSE(dns_name("B\xC3\x9C.local.") ==
               dns_name("b\xC3\xBC.local."));  // Ü vs ü: bytes differ
  EXPECT_FALSE(dns_name("a.local.") == dns_name("a.b.local."));
}

TEST(DnsMessage, TextNamesRoundTripWithEscapes) {
  // The constructor takes whole labels, so the dot here belongs to the label. to_text has to
  // escape it, or from_text would split the label in two.
  const DnsName n = DnsName(std::vector<std::string>{"dots.in\\label", "local"});
  EXPECT_EQ(n.to_text(), "dots\\.in\\\\label.local.");
  EXPECT_EQ(DnsName::from_text(n.to_text()).value(), n);
  // In turn: an empty label in the middle, an empty one at the start, a backslash with nothing
  // after it, a label one byte over the limit of 63, and a single label of 300 bytes, too long for
  // a label and for a name.
  const std::string bad_names[] = {"a..b", ".a", "a\\", std::string(64, 'x') + ".local",
                                   std::string(300, 'x')};
  for (const std::string& bad : bad_names) EXPECT_FALSE(DnsName::from_text(bad).ok()) << bad;
}

TEST(DnsMessage, WriterRefusesWhatDoesNotFitAndKeepsWhatDid) {
  // The limit of 60 is met exactly. The 12-byte header and the first record's 12 + 10 + 4 bytes
  // make 38; the refused TXT record would need 2 + 10 + 41 more. The last A record takes 6 + 2 for
  // its name and 14 for the rest, 22, which fits only because "local" is compressed.
  MessageWriter writer(60);
  EXPECT_TRUE(writer.add_record(MessageWriter::Section::kAnswer,
                                make_a(dns_name("host.local."), {1, 2, 3, 4}, 1)));
  const std::size_t size = writer.size();
  EXPECT_FALSE(writer.add_record(MessageWriter::Section::kAnswer,
                                 make_txt(dns_name("host.local."), {std::string(40, 'x')}, 1)));
  EXPECT_EQ(writer.size(), size);
  // The failed record's names must not be offered for compression later.
  EXPECT_TRUE(writer.add_record(MessageWriter::Section::kAdditional,
                                make_a(dns_name("other.local."), {5, 6, 7, 8}, 1)));
  const Message parsed = parse_message(writer.bytes()).value();
  ASSERT_EQ(parsed.answers.size(), 1u);
  ASSERT_EQ(parsed.additionals.size(), 1u);
  EXPECT_EQ(parsed.additionals[0].name, dns_name("other.local."));
  // Sections only go forward.
  EXPECT_FALSE(writer.add_question(Question{dns_name("late.local."), rrtype::kA, kClassIn, false}));
  EXPECT_FALSE(writer.add_record(MessageWriter::Section::kAnswer,
                                 make_a(dns_name("late.local."), {1, 1, 1, 1}, 1)));
  // Over-long TXT strings are refused rather than cut.
  MessageWriter roomy(9000);
  // There is plenty of room here, so size is not the reason: a TXT string has a one-byte length
  // and ends at 255 bytes.
  EXPECT_FALSE(roomy.add_record(MessageWriter::Section::kAnswer,
                                make_txt(dns_name("t.local."), {std::string(256, 'x')}, 1)));
}

// The 12-byte DNS header with id and flags zero and the four counts in big-endian order. The
// counts are whatever the caller claims and need not match what follows. The first name after it
// starts at offset 12, which is the target of the {0xC0, 12} pointers below.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t ns = 0, std::uint16_t ar = 0) {
  return Bytes{0,
               0,
               0,
               0,
               static_cast<std::uint8_t>(qd >> 8),
               static_cast<std::uint8_t>(qd),
               static_cast<std::uint8_t>(an >> 8),
               static_cast<std::uint8_t>(an),
               static_cast<std::uint8_t>(ns >> 8),
               static_cast<std::uint8_t>(ns),
               static_cast<std::uint8_t>(ar >> 8),
               static_cast<std::uint8_t>(ar)};
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DnsMessage, EveryTruncationOfAValidMessageIsRejected) {
  const Bytes full = write_message(sample_message()).value();
  // The header's counts promise all the records, so a shorter prefix, from no bytes at all to one
  // byte missing, ends before something promised.
  for (std::size_t size = 0; size < full.size(); ++size) {
    EXPECT_FALSE(parse_message(std::span(full.data(), size)).ok()) << "length " << size;
  }
}

TEST(DnsMessage, HostileNamesAndCountsAreRejected) {
  Bytes long_chain = header(1, 0);
  // 70 labels of 4 bytes are 281 bytes on the wire: over 255.
  for (int i = 0; i < 70; ++i) long_chain.insert(long_chain.end(), {3, 'a', 'b', 'c'});
  long_chain.insert(long_chain.end(), {0, 0, 1, 0, 1});

  Bytes via_pointers = header(2, 0);
  // A first question of 200 bytes, then one that adds labels in front of a
  // pointer to it until the whole exceeds 255.
  for (int i = 0; i < 40; ++i) via_pointers.insert(via_pointers.end(), {4, 'a', 'b', 'c', 'd'});
  via_pointers.insert(via_pointers.end(), {0, 0, 1, 0, 1});
  for (int i = 0; i < 12; ++i) via_pointers.insert(via_pointers.end(), {4, 'w', 'x', 'y', 'z'});
  // The first question's name takes 40 * 5 + 1 = 201 bytes and is acceptable. The second holds 12
  // * 5 = 60 label bytes itself and reaches the other 201 through the pointer, 261 in all, so the
  // limit has to be applied to the expanded name.
  via_pointers.insert(via_pointers.end(), {0xC0, 12, 0, 1, 0, 1});

  // A byte with both top bits set starts a pointer, counted from the start of the message: {0xC0,
  // 12} at offset 12 points to itself, and {0xC0, 14} there points to a pointer that leads back.
  // In the forward case offset 20 does hold a well-formed name, so the direction is what is wrong.
  // 0x41 and 0x81 have the top bits 01 and 10, which mean neither a length nor a pointer.
  const struct Case {
    const char* what;
    Bytes packet;
  } cases[] = {
      {"pointer to itself", concat(header(1, 0), {0xC0, 12, 0, 1, 0, 1})},
      {"two pointers to each other", concat(header(1, 0), {0xC0, 14, 0xC0, 12, 0, 1, 0, 1})},
      {"label then pointer back to its own start",
       concat(header(1, 0), {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"pointer forward", concat(header(1, 0), {0xC0, 20, 0, 1, 0, 1, 0, 0, 1, 'a', 0})},
      {"pointer past the end", concat(header(1, 0), {0xFF, 0xFF, 0, 1, 0, 1})},
      {"truncated pointer", concat(header(1, 0), {1, 'a', 0xC0})},
      {"label past the end", concat(header(1, 0), {10, 'a', 'b'})},
      {"reserved label type 01", concat(header(1, 0), {0x41, 'a', 0, 0, 1, 0, 1})},
      {"reserved label type 10", concat(header(1, 0), {0x81, 'a', 0, 0, 1, 0, 1})},
      {"name over 255 bytes", long_chain},
      {"name over 255 bytes through a pointer", via_pointers},
      {"more questions than bytes", concat(header(0xFFFF, 0), {0, 0, 1, 0, 1})},
      {"more records than bytes", concat(header(0, 0xFFFF), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0})},
      {"record data past the end", concat(header(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1, 2})},
      {"header only half there", Bytes{0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_FALSE(parse_message(c.packet).ok()) << c.what;
}

TEST(DnsMessage, MisshapenDataOfAKnownTypeIsKeptAsBytes) {
  // An NSEC bitmap with a two-byte window and length, as some peers write
  // it, followed by a good A record that must still be read.
  const Bytes packet = concat(
      header(0, 2), {1, 'h', 0, 0,    47, 0, 1, 0, 0, 0, 120, 0, 10, 0xC0, 12, 0,  0,  0, 4, 0,
                     0, 0,   8, 0xC0, 12, 0, 1, 0, 1, 0, 0,   0, 10, 0,    4,  10, 99, 0, 2});
  const Result<Message> parsed = parse_message(packet);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed->answers.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<RawData>(parsed->answers[0].data));
  // The bytes are a name pointer, window 0 and length 4 in two bytes each, and four bitmap bytes.
  // Read with the proper one-byte fields, the length after the window would be 0. The record's own
  // length is still right, so the parser can step over it to the next one.
  EXPECT_EQ(std::get<RawData>(parsed->answers[0].data).bytes.size(), 10u);
  EXPECT_EQ(std::get<Ipv4Data>(parsed->answers[1].data).address,
            (std::array<std::uint8_t, 4>{10, 99, 0, 2}));

  // An A record holds four bytes. With five or three the record's length field still matches its
  // data, so the message stays readable and just this record falls back to raw bytes.
  for (const Bytes& rdata : {Bytes{1, 2, 3, 4, 5}, Bytes{1, 2, 3}}) {
    Bytes a = concat(header(0, 1), {1, 'h', 0, 0, 1, 0, 1, 0, 0, 0, 10, 0,
                                    static_cast<std::uint8_t>(rdata.size())});
    a = concat(a, rdata);
    const Result<Message> odd = parse_message(a);
    ASSERT_TRUE(odd.ok());
    EXPECT_EQ(std::get<RawData>(odd->answers[0].data).bytes, rdata);
  }
}

TEST(DnsMessage, TxtDataWithoutStringsReadsAsTheOneEmptyString) {
  const Bytes packet = concat(header(0, 1), {1, 'h', 0, 0, 16, 0, 1, 0, 0, 0, 10, 0, 0});
  const Message m = parse_message(packet).value();
  EXPECT_EQ(std::get<TxtData>(m.answers[0].data).strings, std::vector<std::string>{""});
  // Written back it takes the proper form: one zero-length string.
  const Bytes written = write_message(m).value();
  EXPECT_EQ(written.size(), packet.size() + 1);
  EXPECT_EQ(parse_message(written).value(), m);
}

TEST(DnsMessage, QuestionAndCacheFlushBitsAreSeparatedFromTheClass) {
  const Bytes packet =
      concat(header(1, 1), {1,    'h', 0, 0, 1,    0x80, 1,  // QU question
                            0xC0, 12,  0, 1, 0x80, 1,    0, 0, 0, 120, 0, 4, 1, 2, 3, 4});
  // Both class fields hold 0x8001. In a question the top bit asks for a unicast reply, in a record
  // it is the cache-flush mark; left in place it would keep the class from matching kClassIn.
  const Message m = parse_message(packet).value();
  EXPECT_TRUE(m.questions[0].unicast_response);
  EXPECT_EQ(m.questions[0].qclass, kClassIn);
  EXPECT_TRUE(m.answers[0].cache_flush);
  EXPECT_EQ(m.answers[0].rrclass, kClassIn);
  EXPECT_EQ(m.answers[0].ttl, 120u);
}

TEST(DnsMessage, TiebreakOrderFollowsClassTypeThenRawData) {
  const DnsName n = dns_name("h.local.");
  const ResourceRecord a1 = make_a(n, {10, 0, 0, 1}, 120);
  const ResourceRecord a2 = make_a(n, {10, 0, 0, 2}, 120);
  const ResourceRecord aaaa = make_aaaa(n, {}, 120);
  EXPECT_LT(compare_for_tiebreak(a1, a2), 0);
  EXPECT_GT(compare_for_tiebreak(a2, a1), 0);
  EXPECT_LT(compare_for_tiebreak(a2, aaaa), 0);  // type 1 before type 28
  // The TTLs, 120 and 5, take no part in the order.
  EXPECT_EQ(compare_for_tiebreak(a1, make_a(n, {10, 0, 0, 1}, 5)), 0);
  // Data that is a prefix of other data comes first.
  EXPECT_LT(compare_for_tiebreak(make_txt(n, {"ab"}, 1), make_txt(n, {"ab", "c"}, 1)), 0);
}

}  // namespace
}  // namespace quorvel::mdns
