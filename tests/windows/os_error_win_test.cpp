// The system's error messages where they have no English version: the
// lookup stands in for a Windows installation with only, say, German
// system messages (Wine has English ones for all).
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "common/os_error.h"
#include "common/os_error_win.h"

namespace quorvel {
namespace {

constexpr DWORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

TEST(WindowsSystemMessages, FallBackToTheUsersLanguageWithoutEnglishMessages) {
  const struct Case {
    const char* what;
    std::wstring english;
    std::wstring own;
    std::string expected;
    std::vector<DWORD> asked;
  } cases[] = {
      {"English present",
       L"Access is denied.\r\n",
       L"Zugriff verweigert\r\n",
       "Access is denied",
       {kEnglishUs}},
      {"only the user's language",
       L"",
       L"Zugriff verweigert\r\n",
       "Zugriff verweigert",
       {kEnglishUs, 0}},
      {"none at all", L"", L"", "", {kEnglishUs, 0}},
  };
  for (const Case& c : cases) {
    std::vector<DWORD> asked;
    const std::string text = system_message_text(ERROR_ACCESS_DENIED, [&](DWORD code, DWORD lang) {
      EXPECT_EQ(code, static_cast<DWORD>(ERROR_ACCESS_DENIED)) << c.what;
      asked.push_back(lang);
      return lang == kEnglishUs ? c.english : c.own;
    });
    EXPECT_EQ(text, c.expected) << c.what;
    EXPECT_EQ(asked, c.asked) << c.what;
  }
}

TEST(WindowsSystemMessages, ReadsTheSystemsTable) {
  EXPECT_FALSE(format_system_message(ERROR_ACCESS_DENIED, 0).empty());
  EXPECT_EQ(os_error_text(ERROR_ACCESS_DENIED).find("Unknown error"), std::string::npos)
      << os_error_text(ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace quorvel
