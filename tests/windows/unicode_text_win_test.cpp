// Device-name matching on the system's own case tables (LCMapStringEx) and
// the trimming of adb's messages, as the Windows build does them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/unicode_text.h"
#include "receiver/adb.h"

namespace quorvel {
namespace {

TEST(WindowsUnicodeLower, LowerCasesBeyondAscii) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"CABLE Input (VB-Audio Virtual Cable)", "cable input (vb-audio virtual cable)"},
      {"ÀÉÎ ABC", "àéî abc"},
      {"ΑΒΓ", "αβγ"},
      {"КАБЕЛЬ", "кабель"},
      {"ǅ", "ǆ"},
      {"\xff", "\xef\xbf\xbd"},  // invalid UTF-8 becomes U+FFFD
      {"", ""},
  };
  for (const auto& [text, lower] : table) EXPECT_EQ(unicode_lower(text), lower) << text;
}

TEST(WindowsAdbMessage, TrimsUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"  error: no devices/emulators found\r\n", "error: no devices/emulators found"},
      {"\xe3\x80\x80wide blank\xc2\xa0", "wide blank"},  // U+3000 and U+00A0
      {"inner  blanks stay", "inner  blanks stay"},
      {"\t\n ", ""},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& [raw, trimmed] : table) EXPECT_EQ(adb_message(raw), trimmed) << raw;
}

}  // namespace
}  // namespace quorvel
