// The names the host announces itself under, from the computer's name.
#include <gtest/gtest.h>

#include <string>

#include "platform/os/host_name.h"
#include "platform/os/utf8.h"
#include "receiver/advertise.h"

namespace quorvel {
namespace {

TEST(MdnsHostName, ReplacesEveryCharacterButAsciiLettersAndDigits) {
  struct Case {
    std::string computer_name;
    std::string host_name;
  } cases[] = {
      {"Lab_PC", "quorvel-Lab-PC.local."},
      {"B\xC3\xBCro", "quorvel-B-ro.local."},                   // ü: one character, one "-"
      {"MixedCase42", "quorvel-MixedCase42.local."},            // letters keep their case
      {"desk.example.com", "quorvel-desk-example-com.local."},  // dots are not kept
      {"a b\tc", "quorvel-a-b-c.local."},
      {"\xE2\x82\xAC"
       "1",
       "quorvel--1.local."},                         // €: three bytes, one "-"
      {"x\xF0\x9F\x8E\xA4y", "quorvel-x-y.local."},  // four-byte character
      {"Ab\xFF"
       "c",
       "quorvel-Ab-c.local."},             // not UTF-8: U+FFFD, then "-"
      {"k\xE2\x82", "quorvel-k-.local."},  // cut-off sequence: one U+FFFD
      {"\xC0\xAF", "quorvel---.local."},   // overlong: two ill-formed bytes
      {"", "quorvel-.local."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mdns_host_name(c.computer_name), c.host_name) << c.computer_name;
}

TEST(MdnsHostName, StaysWithinOneDnsLabel) {
  const std::string name(80, 'h');
  const std::string host = mdns_host_name(name);
  const std::string label = host.substr(0, host.find('.'));
  EXPECT_EQ(label.size(), 63u);
  EXPECT_EQ(label, "quorvel-" + std::string(55, 'h'));
  EXPECT_EQ(host.substr(label.size()), ".local.");
}

TEST(ServiceDescription, CarriesTheComputerNameUnchanged) {
  const ServiceDescription service = quorvel_service_description("B\xC3\xBCro", 47801);
  EXPECT_EQ(service.service_type, "_quorvel._tcp.local.");
  EXPECT_EQ(service.instance_name, "quorvel on B\xC3\xBCro");
  EXPECT_EQ(service.host_name, "quorvel-B-ro.local.");
  EXPECT_EQ(service.port, 47801);
  const std::vector<std::pair<std::string, std::string>> txt{{"v", "1"}, {"proto", "udp"}};
  EXPECT_EQ(service.txt, txt);
}

TEST(ServiceDescription, InstanceNameIsTextEvenFromBadBytesAndFitsALabel) {
  EXPECT_EQ(quorvel_service_description("Lab\xFF", 1).instance_name, "quorvel on Lab\xEF\xBF\xBD");
  // "quorvel on a" is 12 bytes; the 26th two-byte character would end at
  // byte 64, so cutting at 63 would halve it: it goes whole.
  std::string umlauts;
  for (int i = 0; i < 30; ++i) umlauts += "\xC3\xBC";
  const std::string instance = quorvel_service_description("a" + umlauts, 1).instance_name;
  EXPECT_EQ(instance, "quorvel on a" + umlauts.substr(0, 50));
}

TEST(Utf8, DecodesWithMaximalSubpartReplacement) {
  struct Case {
    std::string bytes;
    std::u32string text;
  } cases[] = {
      {"abc", U"abc"},
      {"\xC3\xBC", U"\u00FC"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {"\xF4\x90\x80\x80",
       U"\uFFFD\uFFFD\uFFFD\uFFFD"},            // beyond U+10FFFF: lead is fine, second is not
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
      {"\xE2\x82", U"\uFFFD"},                  // one truncated sequence
      {"\xE2\x82"
       "A",
       U"\uFFFD"
       "A"},
      {"\x80\x80", U"\uFFFD\uFFFD"},  // lone continuation bytes
      {"\xF8\x88\x80\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
  for (const Case& c : cases) EXPECT_EQ(decode_utf8_lossy(encode_utf8(c.text)), c.text);
}

TEST(Utf8, TruncatesBetweenCharacters) {
  const std::string text = "a\xC3\xBC\xE2\x82\xAC";  // a, ü (2 bytes), € (3 bytes)
  const std::string expected[] = {"", "a", "a", "a\xC3\xBC", "a\xC3\xBC", "a\xC3\xBC", text, text};
  for (std::size_t max = 0; max < std::size(expected); ++max)
    EXPECT_EQ(truncate_utf8(text, max), expected[max]);
}

TEST(ComputerHostName, IsWellFormedText) {
  const Result<std::string> name = computer_host_name();
  ASSERT_TRUE(name.ok()) << name.error();
  EXPECT_FALSE(name->empty());
  EXPECT_EQ(to_utf8_lossy(*name), *name);
}

}  // namespace
}  // namespace quorvel
