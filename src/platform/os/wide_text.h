// Windows only: UTF-8 to and from the system's UTF-16, the one conversion
// every Win32 call with text needs.
#pragma once

#include <string>
#include <string_view>

namespace quorvel {

// Ill-formed input becomes U+FFFD; never fails.
std::wstring to_wide(std::string_view utf8);
std::string from_wide(std::wstring_view utf16);

}  // namespace quorvel
